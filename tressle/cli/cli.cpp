/*
 * Lends a command's flag set to the logging library and puts the building of the logger in front
 * of the command's own pre-run. Init only registers flags and swaps hooks; the collected options
 * are used later, each time the new hook runs.
 */
#include "tressle/cli/cli.h"

namespace tressle::cli {

std::shared_ptr<const bool> CommandFlags::Bool(std::string_view name, bool def, std::string_view usage) {
  corvane::Flag* f = fs_.Bool(name, "", def, usage);
  // A view of the flag's value: the flag set owns it.
  return std::shared_ptr<const bool>(std::shared_ptr<const void>(), &f->b);
}

std::shared_ptr<const std::string> CommandFlags::String(std::string_view name, std::string_view def,
                                                        std::string_view usage) {
  corvane::Flag* f = fs_.String(name, "", std::string(def), usage);
  // As in Bool, the empty owner means that nothing is counted or deleted, and a value parsed later
  // shows through the pointer.
  return std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &f->s);
}

void Init(corvane::Command& cmd, std::vector<Option> opts) {
  CommandFlags flags(cmd.PersistentFlags());
  opts.push_back(RegisterFlags(flags));
  auto keptE = std::move(cmd.persistent_pre_run_e);
  auto kept = std::move(cmd.persistent_pre_run);
  // A moved-from function object may still hold a target, so it is cleared explicitly.
  cmd.persistent_pre_run = nullptr;
  cmd.persistent_pre_run_e = [opts = std::move(opts), keptE = std::move(keptE),
                              kept = std::move(kept)](corvane::Command& running) -> corvane::Error {
    tressle::Init(opts);
    // When both hooks were set, only the one that can fail runs.
    if (keptE) return keptE(running);
    if (kept) kept(running);
    return {};
  };
}

}  // namespace tressle::cli
