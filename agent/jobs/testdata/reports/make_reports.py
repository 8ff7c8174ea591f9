#!/usr/bin/python3
"""Writes the job report fixtures of this directory: job output with the job
messenger's lines as the messenger prints them (the prefix "JXMDJP:" and a
70-character layout; numbers "%.10d", day-first dates, the return code
written from column 61 over the blanks after it). Run it from anywhere; it
writes beside itself. The fixtures are kept in the repository."""
import os

PREFIX = "JXMDJP:"
STARS = " " + "*" * 69
JOB = " ** JOB @@@@@@@@@@ (ProcID:@@@@@@@@@@) @@@@@ AT @@@@@@@@@@/@@@@@@@@ **"
UTC = " **                                    UTC TIME @@@@@@@@@@/@@@@@@@@ **"
DASHES = " ** " + "-" * 63 + " **"
RETCODE = " **                                RET-CODE:          @             **"
CPU = " **                                    USED:          @ CPU         **"
OUTFILE = " ** OUTFILE: "
MESSENGER = "/opt/jx7/bin/JXJOBM"


def line(layout):
    return PREFIX + layout + "\n"


def put(text, at, value):
    return text[:at] + value + text[at + len(value):]


def job_line(number, pid, word, date="24.12.2018", time="13:45:10"):
    text = line(JOB)
    text = put(text, 15, "%.10d" % number)
    text = put(text, 34, "%.10d" % pid)
    text = put(text, 46, word)
    text = put(text, 55, date)
    return put(text, 66, time)


def utc_line(date="24.12.2018", time="12:45:10"):
    return put(put(line(UTC), 55, date), 66, time)


def retcode_line(code):
    return put(line(RETCODE), 61, "%d" % code)


def cpu_line(millis):
    value = "%d.%03d" % (millis // 1000000, (millis % 1000000) // 10000)
    return put(line(CPU), 61 - len(value) + 1, value)


def block(number, word, code=0, pid=880):
    """The status block of a TYP S, E or A call."""
    text = line(STARS) + job_line(number, pid, word) + utc_line() + line(DASHES)
    if code != 0:
        text += retcode_line(code)
    return text + cpu_line(30000) + line(STARS)


def call(text):
    """A messenger call line as the command file echoes it."""
    return '+ %s JNR=4711 TYP=E TXT="%s"\n' % (MESSENGER, text)


def outfile(flag, name):
    return PREFIX + OUTFILE + flag + name + "\n"


FIXTURES = {
    # A normal end with the messenger's call lines and two output files.
    "ended.txt": ("step one\n" + call("NIGHTLY1first step") + "output\n\n\r\n" +
                  call(" NIGHTLY2the second step, longer than the field") +
                  outfile("Y", "/var/out/a.txt") + outfile("\0", "/var/out/b.txt") +
                  block(4711, "ENDED")),
    # An abnormal end whose return code is negative: no digits there, and the
    # search goes on to the next RET-CODE line.
    "abend_negative.txt": (block(4711, "ABEND", -5) + "later output\n" + retcode_line(7) +
                           line(STARS)),
    # The same without a later RET-CODE line: no complete end.
    "abend_negative_only.txt": block(4711, "ABEND", -5),
    # An abnormal end with its return code.
    "abend.txt": "output\r\n" + block(4711, "ABEND", 12),
    # The first end line names another job; a later one names 4711.
    "other_job.txt": block(4712, "ENDED") + block(4711, "ENDED"),
    # An end line of 78 characters, then one without its closing "**".
    "long_line.txt": (job_line(4711, 880, "ENDED")[:-1] + "x\n" + utc_line() +
                      job_line(4711, 880, "ENDED")[:-3] + "  \n" + utc_line()),
    # The end line lies across the first 4096 bytes: found whole.
    "across_buffer.txt": "x" * 4000 + "\n" + block(4711, "ENDED"),
    # The UTC TIME line ends the data without a line end: the end is not taken.
    "utc_last.txt": "output\n" + job_line(4711, 880, "ENDED") + utc_line()[:-1],
    # The RET-CODE line of an abnormal end is the report's last line.
    "retcode_last.txt": job_line(4711, 880, "ABEND") + utc_line() + line(DASHES) +
                        retcode_line(3),
    # A line longer than the buffer before a valid end.
    "long_output.txt": "y" * 9000 + "\n" + block(4711, "ENDED"),
    # The start block only.
    "started.txt": block(4711, "START"),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, text in FIXTURES.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(text.encode("latin-1"))


if __name__ == "__main__":
    main()
