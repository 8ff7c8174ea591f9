// ReceiverContext (receiver_context.h): opening a file's target, new,
// replaced, appended to or resumed, and the proofs a resume goes on by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/act_as_user.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/receiver_context.h"
#include "agent/filetransfer/receiver_text.h"
#include "agent/filetransfer/transfer_session.h"
#include "shared-c/msg_fields.h"

namespace ft {

namespace {

namespace F = msg::FTXSNDRCV;

}  // namespace

bool ReceiverContext::openTarget(DataConfirmation& c, bool restart, const RestartPoint* point) {
  const std::string id = std::to_string(owner_.ftId());
  const std::string target = receiverContextStr(targetPath.getText());
  const char override = owner_.requestChar(F::override);
  const bool temporary = owner_.module().tempFile;
  std::string opening = target;
  try {
    ActAsUser user(owner_);
    // The target as this one lookup in its walked directory found it: what
    // exists, what is continued, replaced or appended to, all act on it.
    target_ = entryIn(targetDirectory_, nameOf(targetPath));
    const bool targetExists = target_.exists();
    // Appending to a file that is there writes in place, after its bytes.
    const bool appending = targetExists && override == 'A';
    // A target written in place that the earlier run provably made.
    MadeProof inPlace;
    bool provenInPlace = false;
    if (restart && point != nullptr) {
      // A partial file of the earlier run goes on only at a matching point;
      // else the file comes again whole ('R'), but a target that may not be
      // touched is refused below.
      sys::WalkedEntry temp;
      const sys::WalkedEntry* partial = nullptr;
      MadeProof proof;
      if (temporary) {
        // The partial file the earlier run made, under the name the
        // agent's record has for it (another one when this was taken).
        madeName_ = nameOf(sys::Path(getTempName(currentOid)));
        const std::string recorded = recordedName(targetDirectory_, madeName_);
        const sys::Path tempName(besideTarget(recorded.empty() ? madeName_ : recorded));
        temp = entryIn(targetDirectory_, nameOf(tempName));
        if (temp.exists()) provePartial(temp, tempName, point->position, proof);
        if (override == 'A' && temp.exists() && targetExists) {
          fail(c, 63050, joinReceiverInserts({id}), false);
          return false;
        }
        if (temp.exists()) {
          partial = &temp;
          tempPath = tempName;
          if (traceOn('1')) {
            jx7::agentTrace().trace("Temp path will be used %s.", tempName.c_str());
          }
        } else if (appending) {
          return resumeAppend(c, *point);
        } else if (targetExists && override == 'N') {
          // Only the earlier run's move can have put the file there (it was
          // new then): it comes again whole and is compared at its close,
          // never continued in a target that may not be replaced.
          c.status = 'R';
          confirmations.add(c);
          return false;
        } else if (targetExists) {
          partial = &target_;
          if (traceOn('1')) jx7::agentTrace().trace("Real path will be used %s.", target.c_str());
        }
      } else if (appending) {
        return resumeAppend(c, *point);
      } else if (targetExists && override == 'Y') {
        partial = &target_;
      } else if (targetExists && override == 'N') {
        // Not to be replaced: continued only as the file the earlier run
        // made here (its record proves it), else refused (63020, below).
        provenInPlace = proveInPlace(transferId(), point->position, inPlace);
        if (provenInPlace) partial = &target_;
      }
      if (partial != nullptr) {
        opening = receiverContextStr((partial == &temp ? tempPath : targetPath).getText());
        replacing_ = !tempPath.empty() && targetExists && override == 'Y';
        checkReplaced();
        sys::descriptor d = sys::openFile(*partial, sys::OPEN_READ | sys::OPEN_WRITE);
        bool ok = false;
        try {
          // The earlier run's own file in place holds its point only when
          // its record counts the bytes before it.
          ok = (!provenInPlace || point->position <= inPlace.length) && checkConsistency(d, point);
        } catch (...) {
          d.close();
          throw;
        }
        if (ok && partial == &temp && proof.resumed.length() == position) {
          // Recorded as it goes on, before it is cut at the point.
          written_.reset(proof.resumed);
          record_.start(targetDirectory_, madeName_, nameOf(tempPath), static_cast<int>(d.handle),
                        written_.digest());
        } else if (ok && partial == &target_ && tempPath.empty()) {
          // A target written in place that the earlier run provably made
          // (its bytes up to the point the ones written) is new too.
          madeName_ = nameOf(targetPath);
          if (!provenInPlace) provenInPlace = proveInPlace(transferId(), position, inPlace);
          madeInPlace_ = provenInPlace && position <= inPlace.length;
          if (madeInPlace_) {
            written_.reset(inPlace.resumed);
            record_.start(targetDirectory_, madeName_, madeName_, static_cast<int>(d.handle),
                          written_.digest());
          }
        } else if (!ok && provenInPlace) {
          // The earlier run's own file, not at this point: it starts over,
          // and the file comes again whole.
          madeName_ = nameOf(targetPath);
          written_.reset();
          record_.start(targetDirectory_, madeName_, madeName_, static_cast<int>(d.handle),
                        written_.digest());
          record_.close();
          if (::ftruncate(static_cast<int>(d.handle), 0) != 0) {
            sys::setLastErrorFromErrno();
            d.close();
            sys::throwIOError();
          }
          d.close();
          c.status = 'R';
          confirmations.add(c);
          return false;
        }
        // What lay beyond the point is unproven and may outlast the new end.
        if (ok && ::ftruncate(static_cast<int>(d.handle), position) != 0) {
          sys::setLastErrorFromErrno();
          d.close();
          sys::throwIOError();
        }
        if (ok) {
          setFile(d);
          if (traceOn('1'))
            jx7::agentTrace().trace(" <-- %s = true", "ft::ReceiverContext::openFile");
          return true;
        }
        d.close();
        replacing_ = false;
        if (temporary) {
          tempPath = sys::Path();
          c.status = 'R';
          confirmations.add(c);
          if (traceOn('1')) {
            jx7::agentTrace().trace(" <-- %s = false", "ft::ReceiverContext::openFile");
          }
          return false;
        }
        fail(c, 11489,
             joinReceiverInserts({id, receiverContextStr(targetPath.getFileName().getText()),
                                  "not at the restart point"}),
             false);
        return false;
      }
      if (!targetExists) {
        // Nothing here holds the bytes before the point (the partial file
        // is gone), yet the sender goes on from it: written anew, the file
        // would lack its start. It comes again whole.
        if (traceOn('1')) {
          jx7::agentTrace().trace("No partial file for the restart point of %s.", target.c_str());
        }
        c.status = 'R';
        confirmations.add(c);
        return false;
      }
    }
    // The run a restart goes on with or starts anew.
    const char mode = owner_.restartMode();
    const bool again = mode == '1' || mode == '2';
    const auto earlier =
        mode == '1' ? transferId() : static_cast<std::int32_t>(owner_.record().getInt(F::ah_idnr2));
    if (mode == '2') dropEarlierPartial();
    bool madeEarlier = false;
    if (appending && again) {
      bool appended = false;
      if (!dropEarlierAppend(c, earlier, appended)) return false;
      // Nothing appended: the earlier run may have made the file here
      // itself (there was none then), which it left before any point.
      if (!appended && !temporary) {
        const MadeProof made =
            proveMade(target_, nameOf(targetPath), earlier, 0, [this] { return stopping(); });
        madeEarlier = made.why.empty();
        // Marked as that run's, yet not proven: it may hold that run's
        // bytes, and is neither appended to nor replaced.
        if (!madeEarlier && madeFor(target_.descriptor(), earlier) == Made::kMarked) {
          nameLeftInPlace(target, target_, made.why);
          return refuseAppend(c, made.why);
        }
      }
    }
    if (targetExists && override == 'N' && !temporary && again) {
      // The earlier run's own file in place (it was new then), which it
      // left before any point: written anew. Anything else stays.
      madeEarlier = proveInPlace(earlier, 0, inPlace);
    }
    if (targetExists && override == 'N' && !madeEarlier) {
      if (!restart || !temporary) {
        fail(c, 63020, joinReceiverInserts({id, target}), true);
        return false;
      }
      // The earlier run may have moved this very file into place and been
      // stopped before its confirmation went: it comes again under the
      // temporary name and is compared with the target at the close; the
      // target is never replaced.
      compareOnly_ = true;
    }
    if (appending && !madeEarlier) {
      // Appending writes in place, to the file checked, after what it
      // holds: recorded from there, so that a restart goes on after the
      // bytes it had and the ones appended, never after other bytes.
      if (traceOn('1')) jx7::agentTrace().trace("Real path will be used %s.", target.c_str());
      setFile(sys::openFile(target_, sys::OPEN_APPEND));
      intoName_ = writtenInto(nameOf(sys::Path(getTempName(currentOid))));
      written_.reset();
      record_.startInto(targetDirectory_, intoName_, nameOf(targetPath),
                        static_cast<int>(file.handle), file.tell(), written_.digest());
    } else if (!temporary) {
      if (traceOn('1')) jx7::agentTrace().trace("Real path will be used %s.", target.c_str());
      // A link planted at the name is refused, never followed. A file made
      // here is the writer's alone until it is done; one overwritten keeps
      // its mode.
      setFile(sys::openFile(target_,
                            targetExists ? sys::OPEN_WRITE | sys::OPEN_TRUNCATE
                                         : sys::OPEN_WRITE | sys::OPEN_CREATE_NEW,
                            kPrivateMode));
      madeInPlace_ = !targetExists || madeEarlier;
      if (madeInPlace_) {
        // Recorded as a temporary file is: a restart that goes on in it
        // gives it the mode of a new file when done.
        madeName_ = nameOf(targetPath);
        written_.reset();
        record_.start(targetDirectory_, madeName_, madeName_, static_cast<int>(file.handle),
                      written_.digest());
        markMade(static_cast<int>(file.handle), transferId());
      }
    } else {
      // New files and replacements go to the temporary name first; the
      // target appears only complete. A name that holds a file already
      // (someone's plant, another agent's file) costs another name, which
      // the agent's record keeps for a restart.
      madeName_ = nameOf(sys::Path(getTempName(currentOid)));
      opening = receiverContextStr(besideTarget(madeName_));
      if (traceOn('1')) jx7::agentTrace().trace("Temp path will be used %s.", opening.c_str());
      replacing_ = targetExists && !compareOnly_;
      checkReplaced();
      written_.reset();
      const std::string name = makeTemporary(
          targetDirectory_, madeName_, transferId(),
          [this] { return nameOf(sys::Path(tempNameFor(otherTemporaryId(), currentOid))); },
          [this](sys::WalkedEntry& temp) {
            // Made anew with O_EXCL, private, and readable: a compared file
            // is read back.
            setFile(sys::openFile(temp, sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_CREATE_NEW,
                                  kPrivateMode));
            return static_cast<int>(file.handle);
          },
          record_);
      tempPath = sys::Path(besideTarget(name));
      opening = receiverContextStr(tempPath.getText());
    }
  } catch (const sys::IOException& e) {
    closeDescriptor();
    replacing_ = false;
    const std::string text = joinReceiverInserts({id, opening, e.what()});
    fail(c, 63018, text, true);
    return false;
  }
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s = true", "ft::ReceiverContext::openFile");
  return true;
}

bool ReceiverContext::proveInPlace(std::int32_t made, std::int64_t at, MadeProof& proof) {
  proof = proveMade(target_, nameOf(targetPath), made, at, [this] { return stopping(); });
  if (proof.why.empty()) return true;
  // The writer's own file at the target's name that its record does not
  // prove: it stays, named for an administrator.
  nameLeftInPlace(receiverContextStr(targetPath.getText()), target_, proof.why);
  return false;
}

void ReceiverContext::cutTarget(std::int64_t length) {
  sys::descriptor d = sys::openFile(target_, sys::OPEN_READ | sys::OPEN_WRITE);
  const int rc = ::ftruncate(static_cast<int>(d.handle), length);
  const int e = errno;
  d.close();
  if (rc != 0) {
    errno = e;
    throwLastError();
  }
}

bool ReceiverContext::dropEarlierAppend(DataConfirmation& c, std::int32_t earlier, bool& appended) {
  // What an earlier run of the transfer appended to this very target (its
  // record proves it) goes before the file is appended again: the target
  // then holds its own bytes and the file once. Without a record the
  // earlier run appended nothing here; bytes it cannot prove are refused.
  const std::string key = writtenInto(nameOf(sys::Path(tempNameFor(earlier, currentOid))));
  const MadeProof proof = proveWritten(target_, key, 0, [this] { return stopping(); });
  appended = proof.why != kNoRecordOfIt;
  if (!appended) return true;
  if (!proof.why.empty()) return refuseAppend(c, proof.why);
  if (proof.size > proof.base) cutTarget(proof.base);
  forgetMade(targetDirectory_, key);
  return true;
}

bool ReceiverContext::refuseAppend(DataConfirmation& c, const std::string& why) {
  // The target may hold bytes of the earlier run it cannot show to be its
  // own: it stays as it is, and the file is not appended to it again.
  const std::string name = receiverContextStr(targetPath.getFileName().getText());
  fail(c, 11489, joinReceiverInserts({std::to_string(owner_.ftId()), name, why}), false);
  return false;
}

namespace {

// Why an append is not resumed where nothing records what was appended.
constexpr char kNoAppendRecord[] = "no record of what was appended";

}  // namespace

bool ReceiverContext::resumeAppend(DataConfirmation& c, const RestartPoint& point) {
  const std::string key = writtenInto(nameOf(sys::Path(getTempName(currentOid))));
  MadeProof proof = proveWritten(target_, key, point.position, [this] { return stopping(); });
  if (proof.why == kNoRecordOfIt) {
    // No record of bytes appended here: only the file the earlier run made
    // in place itself (the target was new then), which its record proves,
    // goes on. Anything else may hold bytes appended by a run that kept no
    // record (an earlier release's) after its owner's, which no point
    // tells apart from his: refused, never cut or appended to on a guess.
    MadeProof made;
    made.why = kNoRecordOfIt;
    if (!owner_.module().tempFile) {
      made = proveMade(target_, nameOf(targetPath), transferId(), point.position,
                       [this] { return stopping(); });
    }
    if (!made.why.empty()) {
      // The writer's own file at the name, not proven: named for an
      // administrator.
      nameLeftInPlace(receiverContextStr(targetPath.getText()), target_, made.why);
      return refuseAppend(c, kNoAppendRecord);
    }
    if (point.position > made.length) return refuseAppend(c, "not written up to the restart point");
    sys::descriptor d = sys::openFile(target_, sys::OPEN_READ | sys::OPEN_WRITE);
    bool ok = false;
    try {
      ok = atPoint(d, point) && ::ftruncate(static_cast<int>(d.handle), position) == 0;
    } catch (...) {
      d.close();
      throw;
    }
    if (!ok) {
      d.close();
      return refuseAppend(c, "not at the restart point");
    }
    // Written in place by the earlier run itself: new when done, as it
    // would have been.
    madeInPlace_ = true;
    madeName_ = nameOf(targetPath);
    written_.reset(made.resumed);
    record_.start(targetDirectory_, madeName_, madeName_, static_cast<int>(d.handle),
                  written_.digest());
    setFile(d);
    return true;
  }
  if (!proof.why.empty()) return refuseAppend(c, proof.why);
  sys::descriptor d = sys::openFile(target_, sys::OPEN_READ | sys::OPEN_WRITE);
  try {
    bool ok = false;
    if (point.position <= proof.length) {
      d.seek(proof.base, sys::FILE_BEGIN);
      ok = atPoint(d, point);
    }
    const std::int64_t end = proof.base + (ok ? position : 0);
    if (::ftruncate(static_cast<int>(d.handle), end) != 0) throwLastError();
    written_.reset(ok ? proof.resumed : WrittenDigest());
    intoName_ = key;
    record_.startInto(targetDirectory_, key, nameOf(targetPath), static_cast<int>(d.handle),
                      proof.base, written_.digest());
    if (ok) {
      // Goes on after the bytes it had and the ones appended up to the point.
      d.seek(end, sys::FILE_BEGIN);
      setFile(d);
      return true;
    }
  } catch (...) {
    record_.close();
    d.close();
    throw;
  }
  // Its own bytes, but not at this point: what it appended goes, and the
  // file comes again whole, after the bytes the target had.
  record_.close();
  intoName_.clear();
  d.close();
  resetDigest();
  c.status = 'R';
  confirmations.add(c);
  return false;
}

bool ReceiverContext::atPoint(sys::descriptor& d, const RestartPoint& point) {
  // A point at 0 holds no bytes to compare: the sender's word that an
  // earlier run began the file (its digest matches nothing).
  if (point.position != 0) return checkConsistency(d, &point);
  resetDigest();
  return true;
}

bool ReceiverContext::stopping() const {
  SessionRunnable* runnable = owner_.runnable();
  return runnable != nullptr && runnable->isStopped();
}

void ReceiverContext::provePartial(sys::WalkedEntry& temp, const sys::Path& shown,
                                   std::int64_t point, MadeProof& proof) {
  proof = proveMade(temp, madeName_, transferId(), point, [this] { return stopping(); });
  if (proof.why.empty() && point <= proof.length) return;
  // No partial file of this transfer: never continued or moved (the file
  // is written anew under another name). The writer's own that ends before
  // the point goes; anything else stays, named when it looks made.
  const std::string path = receiverContextStr(shown.getText());
  const std::string why = dropNotContinued(temp, proof, [&path](const sys::IOException& e) {
    if (traceOn('1'))
      jx7::agentTrace().trace("Unable to remove '%s', reason %s.", path.c_str(), e.what());
  });
  logReceiverNumber(11498, joinReceiverInserts({path, why}));
  if (!proof.why.empty()) nameLeftInPlace(path, temp, why);
  forgetMade(targetDirectory_, madeName_);
  temp.reset();
}

void ReceiverContext::checkReplaced() const {
  // Another user's file is never replaced through his hard link in a user's
  // directory: refused before anything is written.
  struct stat st;
  if (replacing_) replacedFile(target_, st);
}

}  // namespace ft
