// Wiring only: logging, the command line, one subcommand, and its exit status.
#include <unistd.h>

#include <exception>
#include <iostream>

#include "cli/entry.hpp"
#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/clock.hpp"
#include "common/command_runner.hpp"
#include "common/host.hpp"
#include "common/log.hpp"
#include "common/root.hpp"

int main(int argc, char** argv) {
  using namespace quellis;
  log::init_logging();

  const cli::ColourSupport colour{cli::is_colour_terminal(STDOUT_FILENO),
                                  cli::is_colour_terminal(STDERR_FILENO)};
  cli::ParseOutcome parsed = cli::parse_command_line(argc, argv, std::cout, std::cerr, colour);
  if (!parsed.cli) {
    return parsed.exit_code;
  }

  // The daemon's log is its output, read by the service manager; a command's log lines go
  // to standard error, so its report on standard output can be piped or parsed.
  if (std::holds_alternative<cli::StartArgs>(parsed.cli->command)) {
    log::init_logging(nullptr, log::log_colour_for(STDOUT_FILENO));
  } else {
    log::init_logging(&std::cerr, log::log_colour_for(STDERR_FILENO));
  }

  const Root root("/");
  SystemCommandRunner runner;
  const SystemClock clock;
  cli::CommandContext ctx{root, runner, clock, std::cout, std::cerr, is_root()};
  Result<int> status = fail("no result");
  try {
    status = cli::dispatch_command(parsed.cli->command, ctx);
  } catch (const std::exception& e) {
    // Handlers report failures as values; this only keeps an escaped exception from ending
    // the process without a word.
    status = fail("{}", e.what());
  }
  // The report on stdout comes before the failure line when both go to one terminal.
  std::cout.flush();
  return cli::finish_command(status, std::cerr);
}
