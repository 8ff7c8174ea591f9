// The EXMLDJ2 message: the messenger's one message to the agent's job module.
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/base/process.h"
#include "agent/protocol/packet.h"
#include "jobmsg/messenger.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace job {
namespace {

constexpr char kReceiver[] = "JPAKTJ_R";
constexpr std::int16_t kVersMajor = 12, kVersMinor = 2, kVersPatch = 0;
constexpr std::size_t kFileNameMax = 511;
constexpr std::size_t kVariableNameMax = 199;
constexpr std::size_t kVariableValueMax = 1023;

std::string_view cut(const char* text, std::size_t max) {
  std::string_view v(text != nullptr ? text : "");
  return v.substr(0, max);
}

}  // namespace

std::vector<std::uint8_t> MessengerContext::createMessage(int attempts, std::int32_t cpuTime,
                                                          std::int32_t ioCount) const {
  namespace M = msg::EXMLDJ2;
  msg::Builder b(M::kRow, 1, static_cast<std::uint16_t>(client), 0);
  b.setInt(M::ah_idnr, jobNumber);
  b.setInt(M::retcode, returnCode);
  b.setInt(M::cputime, cpuTime);
  b.setInt(M::iocount, ioCount);
  if (restartText != nullptr) b.setText(M::infotext, restartText, ' ');
  // The report's identity in the two words of the step list, which the
  // agent reads for nothing else: it counts a report sent again once.
  b.setInt(M::stepListDist, static_cast<std::int32_t>(reportIdentity & 0xFFFFFFFFu));
  b.setInt(M::stepListSize, static_cast<std::int32_t>(reportIdentity >> 32));
  b.setInt(M::stepListCount, attempts);
  b.setInt(M::vers_major, kVersMajor);
  b.setInt(M::vers_minor, kVersMinor);
  b.setInt(M::vers_patch, kVersPatch);
  if (type != 0) b.setText(M::status, std::string(1, type == 'S' ? 'R' : static_cast<char>(type)));
  if (type == 'O') {
    if (fileFlag != '\0') b.setText(M::fileNameFlag, std::string(1, fileFlag));
    b.setText(M::fileName, cut(outputFile, kFileNameMax), '\0');
  }
  if (variableName != nullptr) {
    namespace V = msg::STATUS_VALUE;
    msg::Builder v(V::kRow);
    v.setText(V::name, cut(variableName, kVariableNameMax), '\0');
    v.setText(V::value, cut(variableValue, kVariableValueMax), '\0');
    v.setText(V::type, std::string(1, variableType));
    b.append(M::variables, v.bytes());
  }

  jx7::LogicalPacket packet;
  packet.setRoutineName(kReceiver);
  // "*M" and the first six digits of the parent's process id.
  std::uint32_t parent =
      hooks.parentProcessId
          ? hooks.parentProcessId()
          : sys::Process::getParentProcessId(static_cast<std::uint32_t>(getpid()));
  std::string sender = "*M" + std::to_string(parent).substr(0, 6);
  packet.setCallBackServerName(sender.c_str());
  std::span<const std::uint8_t> content = b.bytes();
  packet.setByteContent(content.data(), content.size(), true);
  std::vector<std::uint8_t> frame(packet.getLength());
  frame.resize(packet.toBytes(frame.data(), frame.size()));
  return frame;
}

}  // namespace job
