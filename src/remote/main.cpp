// morvane-remote: the server-hosted brain over HTTP MCP.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "embed/ort/runtime.h"
#include "remote/allocator.h"
#include "remote/cli.h"
#include "remote/startup.h"

int main(int argc, char** argv) {
  // A client that hangs up must cost an error on that connection, never the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: keeps ONNX Runtime's telemetry uploader off
  // unless the operator chose otherwise (setenv must not race getenv).
  morvane::embed::ort::prepare_process_environment();
  morvane::remote::tune_allocator();

  std::vector<std::string> args(argv + 1, argv + argc);
  morvane::remote::CliOutcome cli = morvane::remote::parse_command_line(args);
  int status = 0;
  if (!cli.args) {
    std::fputs(cli.out.c_str(), stdout);
    std::fputs(cli.err.c_str(), stderr);
    status = cli.exit_code;
  } else {
    auto services = morvane::remote::default_startup_services();
    auto error = morvane::remote::run_serve(std::move(*cli.args), services);
    if (error) {
      std::fprintf(stderr, "morvane-remote: %s\n", error->c_str());
      status = 1;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (the warm-up) may still run: leave without static
  // destructors racing them.
  std::_Exit(status);
}
