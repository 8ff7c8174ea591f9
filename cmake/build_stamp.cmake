# cmake -DOUTPUT=<file.c> -P build_stamp.cmake
# The build's own time as a C source: seconds since 1970 when the program is
# linked, or SOURCE_DATE_EPOCH where the build sets it (a reproducible build;
# string(TIMESTAMP) takes it from the environment). The programs show it in
# local time (agent/base/version.h).
string(TIMESTAMP epoch "%s" UTC)
file(WRITE "${OUTPUT}"
     "/* Written at the link by cmake/build_stamp.cmake. */\n"
     "const long long jx_build_epoch = ${epoch}LL;\n")
