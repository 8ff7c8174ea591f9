// The agent's modules in their fixed order (kernel, file event, update,
// report, transfer context, message-based file transfer, job, file request,
// console event, command): the one list that the executor start creates,
// opens and registers. A module that is not built yet stands there as a
// StubModule; landing it means putting its factory into its entry.
#pragma once

#include <span>

#include "agent/core/module.h"

namespace jx7 {

struct ModuleEntry {
  const char* name;         // the module name
  const char* description;  // empty: the module name
  Module* (*make)();        // null: a StubModule of that name
};

// The list, in registration order.
std::span<const ModuleEntry> agentModules();
// The entry's module (a stub when it has no factory); the caller owns it.
Module* makeModule(const ModuleEntry& entry);

// The place of a module that is not built yet: it opens, and answers every
// message as one it does not know.
class StubModule : public Module {
 public:
  using Module::Module;
  bool open() override { return true; }
};

}  // namespace jx7
