// Fuzz target of what the server sends the kernel and the updater, handed to
// the modules as the loop hands a received message: EXSTRTQ2 (the kept
// environment and the server addresses in it), EXQUERY, TRCSET, CHGLOG,
// CONNECT (no main window: refused before any connect), BIN_DATA, QUITT,
// CHGLOGQU, TRCGET and the updater's EX_UPGRD, EX_UPCAN and EX_CLEAN.
// BIN_DATA reaches the resource cache (Storages::processData; the check
// that it came over the secured server link needs a main window, which
// this target has not): it completes the downloads the updater started for
// EX_UPGRD (their files written below a scratch bin directory, and the
// update deployed there once all came) and those of a resource the input
// opens for a job (written into the client cache).
//
// One input is a run of messages, each "<pick><conversation><length, 2
// bytes little-endian><the message after its 8-byte name>". The pick % 14
// chooses it: 0-8 the kernel's, 9-11 the updater's, 12 a resource a job
// asks for (the bytes: client cache 'C' or task cache 'T', then the object,
// resource and file names, NUL-separated), 13 the job ends (its downloads
// cancelled, what it holds released); for these two the conversation byte
// % 4 picks the job (numbers 100-103). Else the conversation byte is the
// message's receiver conversation: 0 none; n the n-th pending download's
// id (as its BIN_DATA names it); with no download pending, n itself. Each message lies
// in a buffer of its own exact size, so a field read past the received
// length shows. Nothing runs or connects: the worker pool and the resolver
// are stopped, and the kernel has no main window. One updater serves an
// input; the cache is emptied after it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/agent_context.h"
#include "agent/core/kernel_module.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "agent/core/updater.h"
#include "agent/protocol/packet.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_sandbox.h"

namespace kernel_messages_fuzz {

// Every logon refused at once (a wrong password), without PAM's delay.
class Refuser : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
};

struct Harness {
  std::string dir;
  jx7::KernelModule* kernel = nullptr;

  Harness() {
    dir = jxtest::fuzzDirectory("kernel_messages_fuzz");
    // Relative names the server sends (caches, job files) land in here.
    if (::chdir(dir.c_str()) != 0) std::abort();
    std::ofstream(dir + "/none.msl") << "00000001EIunused\n";
    // MaxMemory: a TRCSET's memory trace is a ring of at least 32 MB (up to
    // 512 MB by default), made and filled with zeros at every TRCSET.
    std::ofstream(dir + "/agent.ini")
        << "[GLOBAL]\nlogging=" << dir << "/agent.log\nhelplib=" << dir
        << "/none.msl\nname=FUZZAGENT\nsystem=SYS1\n[TRACE]\nfile=" << dir
        << "/trace.txt\nMaxMemory=4\n[VARIABLES]\nJX_EX_PATH_TEMP=" << dir
        << "/temp/\nJX_EX_PATH_CACHE=" << dir << "/cache/\nJX_EX_PATH_BACKUP=" << dir
        << "/backup/\nJX_EX_PATH_BIN=" << dir << "/bin/\n";
    std::filesystem::create_directories(dir + "/bin");
    jx7::AgentContext* agent = jx7::AgentContext::newInstance((dir + "/agent.ini").c_str());
    if (agent == nullptr) std::abort();
    agent->agentName = "FUZZAGENT";
    static Refuser refuser;
    platform::setAuthenticator(&refuser);
    // Nothing is resolved or started: the pool and the resolver refuse work.
    agent->workers.stop();
    kernel = new jx7::KernelModule();
    if (!kernel->open() || !jx7::Modules::registerModule(kernel)) std::abort();
    // The resource cache takes BIN_DATA (see above).
    jx7::kernelHooks().binData = [](jx7::MessageContext& context, jx7::MessageBuffer input,
                                    jx7::MessageBuffer) {
      jx7::Storages::processData(static_cast<std::uint32_t>(context.receiver.conversation),
                                 {input.data, static_cast<std::size_t>(input.length)});
      return 0;
    };
  }
  ~Harness() {
    jx7::Modules::close(0);
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void drainSendQueue() {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
}

// A job as the job module keeps its resources: the downloads it waits for
// and the files it holds (one lock for each download that came, as the
// cache takes it for the job); done, it releases what it holds.
struct Job {
  std::int32_t number = 0;
  std::vector<std::uint32_t> held;
};
std::vector<Job> jobs;

Job* findJob(std::int32_t number) {
  for (Job& job : jobs) {
    if (job.number == number) return &job;
  }
  return nullptr;
}

// A job's download: its file written into the cache as the job module
// writes it (below the resource's directory, no link followed).
class JobEvent : public jx7::StorageTaskEvent {
 public:
  bool onData(const msg::View& data) override {
    jx7::StorageResource* resource = jx7::Storages::findResource(resourceId);
    if (resource == nullptr) return false;
    const std::span<const std::uint8_t> content = data.bytes(msg::BIN_DATA::content);
    if (static_cast<std::int64_t>(content.size()) != data.getInt(msg::BIN_DATA::content_len)) {
      throw sys::IOException::withText("the content does not lie inside the message");
    }
    jx7::writeConfinedFile(resource->getDirectory().getText(), resource->fileName, content,
                           resource->textFile ? 0644 : 0755);
    return true;
  }
  void onFinish() override {
    // The cache took a lock for the job when the data was stored.
    if (Job* job = findJob(key); job != nullptr && !failed_) job->held.push_back(resourceId);
  }
  void onCancel() override {}
  void onError(const jx7::JXException&) override { failed_ = true; }

 private:
  bool failed_ = false;
};

// A resource a job asks for: "<C or T><object>\0<resource>\0<file>". A file
// in the cache as the request dates it is held at once; else downloaded.
void openForJob(const std::uint8_t* bytes, std::size_t n, std::int32_t number) {
  const std::string text(reinterpret_cast<const char*>(bytes), n);
  std::size_t at = 1;
  const auto next = [&] {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    std::string part = at < text.size() ? text.substr(at, end - at) : std::string();
    at = end + 1;
    return part;
  };
  jx7::BinTab tab;
  tab.cacheType = !text.empty() && text[0] == 'T' ? 'T' : 'C';
  tab.objectName = next();
  tab.resourceName = next();
  tab.fileName = next();
  if (findJob(number) == nullptr) jobs.push_back(Job{number, {}});
  try {
    jx7::StorageResource* resource =
        jx7::Storages::openResource(7, number, tstring((harness().dir + "/cache/").c_str()), tab);
    auto* event = new JobEvent;
    event->key = number;
    jx7::Storages::startNewTask(event, resource);
  } catch (const jx7::JXException&) {
    // A name that leaves the cache: refused as the job module refuses it.
  }
}

// The job ends: its downloads cancelled, what it holds released.
void endJob(std::int32_t number) {
  Job* job = findJob(number);
  if (job == nullptr) return;
  for (jx7::StorageTask* task : std::vector<jx7::StorageTask*>(jx7::Storages::tasks)) {
    for (const jx7::StorageTaskEvent* event : task->events) {
      if (event->key == number) {
        task->cancel(number);
        break;
      }
    }
  }
  jx7::Storages::removeRequestor(number);
  std::vector<std::uint32_t> held;
  held.swap(job->held);
  for (const std::uint32_t id : held) {
    if (jx7::StorageResource* resource = jx7::Storages::findResource(id)) resource->close();
  }
}

constexpr const char* kKernelNames[] = {"EXSTRTQ2", "EXQUERY ", "TRCSET  ", "CHGLOG  ", "CONNECT ",
                                        "BIN_DATA", "QUITT   ", "CHGLOGQU", "TRCGET  "};
constexpr const char* kUpdaterNames[] = {"EX_UPGRD", "EX_UPCAN", "EX_CLEAN"};
constexpr std::size_t kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];
constexpr std::size_t kUpdaterCount = sizeof kUpdaterNames / sizeof kUpdaterNames[0];

}  // namespace kernel_messages_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kernel_messages_fuzz;
  if (size > 65536) return 0;
  Harness& h = harness();
  // An updater for each input (from the secured server link): no download
  // of one input is completed by another.
  upd::Updater updater([] { return true; });
  if (!updater.open()) std::abort();
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::uint8_t pick = data[at] % (kKernelCount + kUpdaterCount + 2);
    const std::uint8_t conversationPick = data[at + 1];
    const std::size_t n = std::min<std::size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
    const std::uint8_t* body = data + at + 4;
    at += 4 + n;
    std::uint32_t conversation = conversationPick;
    const std::vector<jx7::StorageTask*>& tasks = jx7::Storages::tasks;
    if (conversationPick != 0 && !tasks.empty()) {
      conversation = tasks[(conversationPick - 1u) % tasks.size()]->resource->id;
    }
    // The conversation byte picks the job of these two.
    if (pick == kKernelCount + kUpdaterCount) {
      openForJob(body, n, 100 + conversationPick % 4);
      continue;
    }
    if (pick == kKernelCount + kUpdaterCount + 1) {
      endJob(100 + conversationPick % 4);
      continue;
    }
    const bool toKernel = pick < kKernelCount;
    const char* name = toKernel ? kKernelNames[pick] : kUpdaterNames[pick - kKernelCount];
    std::vector<std::uint8_t> message(8 + n);
    std::memcpy(message.data(), name, 8);
    if (n > 0) std::memcpy(message.data() + 8, body, n);
    std::vector<std::uint8_t> reply(32768);

    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "CPSERVER", toKernel ? "JXEXVAR" : "UPGRD",
                            static_cast<std::int32_t>(conversation));
    jx7::setMessageSender(context, "CPSERVER", "JXVAREXR", 9);
    context.inputLength = static_cast<std::int32_t>(message.size());
    const jx7::MessageBuffer input{static_cast<std::int32_t>(message.size()), message.data()};
    const jx7::MessageBuffer output{static_cast<std::int32_t>(reply.size()), reply.data()};
    const int answered = toKernel ? h.kernel->process(context, input, output)
                                  : updater.process(context, input, output);
    if (answered > static_cast<int>(reply.size())) std::abort();
    drainSendQueue();
  }
  updater.onTimer(0);
  updater.close(0);
  for (const Job& job : std::vector<Job>(jobs)) endJob(job.number);
  jobs.clear();
  jx7::Storages::clear();
  drainSendQueue();
  // What the updater deployed goes with the input.
  std::filesystem::remove_all(h.dir + "/bin");
  std::filesystem::create_directories(h.dir + "/bin");
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) agent->updatePending = false;
  return 0;
}
