// The command-line glue of the logging library: registers the logging flags
// on a command's persistent flags (so every subcommand accepts them) and
// wraps the command's persistent pre-run so that, once the command line is
// parsed and before any command's own work, the process-wide logger is
// built from the given options followed by the flags' option (the flags
// win).
//
// Called on the main task while the command tree is built.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "corvane/command.h"
#include "corvane/flags.h"
#include "tressle/tressle.h"

namespace tressle::cli {

// tressle's FlagSet over a command's flag set; the values answered stay
// valid as long as that flag set lives.
class CommandFlags final : public tressle::FlagSet {
 public:
  explicit CommandFlags(corvane::FlagSet& fs) : fs_(fs) {}
  std::shared_ptr<const bool> Bool(std::string_view name, bool def, std::string_view usage) override;
  std::shared_ptr<const std::string> String(std::string_view name, std::string_view def,
                                            std::string_view usage) override;

 private:
  corvane::FlagSet& fs_;
};

void Init(corvane::Command& cmd, std::vector<Option> opts);

}  // namespace tressle::cli
