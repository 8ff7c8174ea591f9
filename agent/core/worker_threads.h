// The agent context's worker threads, which keep blocking work off the loop
// thread: the resolver thread (host names, for the allowed addresses, the CP
// list and connects) and a small pool of threads for other blocking local
// work (PAM logons, account lookups, file work as a user). Each piece of
// work may come with a completion, which runs on the loop thread: it is handed
// to the poster that the main window wires to its event loop. Completions
// that arrive while no poster is set are held until one is set (or until
// runHeldCompletions hands them out).
//
// Threads start with the first piece of work of their kind. A piece of work
// that impersonates a user ends its impersonation before it returns. Work and
// its completion keep the peer cause (PeerCause) of the thread that handed
// them on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "agent/base/inet_address.h"
#include "agent/base/tstring.h"
#include "agent/base/vector.h"

namespace jx7 {

// Hands a completion to the loop thread.
using LoopPoster = std::function<void(std::function<void()>)>;

// The answer of a name resolution.
struct ResolvedName {
  tstring host;
  Vector<net::InetAddress, ObjectArrayOperation<net::InetAddress>> addresses;
  tstring error;  // the resolver's reason when no address was found
};

class WorkerThreads {
 public:
  static constexpr std::size_t kPoolThreads = 4;

  explicit WorkerThreads(std::size_t poolThreads = kPoolThreads);
  // stop().
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Sets the poster (empty: hold completions again); held completions go to it at once.
  void setPoster(LoopPoster poster);

  // `work` on the resolver thread, then `done` (may be empty) on the loop
  // thread. False once stopped.
  bool resolve(std::function<void()> work, std::function<void()> done);
  // Every address of `host` (getAllByName), answered on the loop thread.
  bool resolveName(const tstring& host, std::function<void(ResolvedName&)> done);
  // `work` on a pool thread, then `done` on the loop thread. False once stopped.
  bool submit(std::function<void()> work, std::function<void()> done);
  // `done` on the loop thread, from any thread, without work before it
  // (held while no poster is set). False once stopped.
  bool post(std::function<void()> done);

  // Waits for the pieces of work that run; queued ones are dropped. No
  // completion is posted afterwards.
  void stop();
  // Runs, on the calling thread, the completions held for want of a poster;
  // how many ran.
  std::size_t runHeldCompletions();

 private:
  class Queue;
  void complete(std::function<void()> done);

  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Queue> resolver_;
  std::unique_ptr<Queue> pool_;
};

}  // namespace jx7
