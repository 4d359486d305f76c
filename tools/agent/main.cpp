// quillon-agent: plays the agent beside a running plugin.
//
//   quillon-agent serve [--pipe NAME] [--out FILE] [--headers] [--status N] [--delay-ms N] [--max-requests N]
//   quillon-agent send [--pipe NAME] [--timeout-ms N] [--in-body] [--path PATH]
//                      shutdown | reload | add-rule RULE.json | delete-rule RULE.json | raw REQUEST-FILE
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/signal_watcher.h"
#include "tools/agent/agent_simulator.h"

namespace {

using namespace quillon;

// Runs the serving side until it is stopped, reaches its request limit or fails. Setup failures
// return 2, a serving loop that ended in an error returns 1, and a normal end or a stop by signal
// that Run reports as success returns 0. Messages and statistics go to standard error, so standard
// output carries the event lines alone.
int Serve(const std::string& pipe, const std::string& out_path, const tools::ServeOptions& options) {
  std::ofstream file;
  if (!out_path.empty()) {
    // Appending keeps the lines of earlier runs in the same file.
    file.open(out_path, std::ios::app);
    if (!file) {
      std::cerr << "quillon-agent: cannot open " << out_path << " for appending\n";
      return 2;
    }
  }
  // The stream is declared outside the block above because this reference is used for as long as
  // the server runs.
  std::ostream& out = out_path.empty() ? std::cout : file;

  // The listener has to exist before the watcher starts, as the watcher's handler closes it.
  auto listener = transport::GetPipeServer().CreatePipe(pipe, nullptr);
  if (!listener) {
    std::cerr << "quillon-agent: " << listener.error().Text() << "\n";
    return 2;
  }
  std::cerr << "quillon-agent: serving on " << pipe << "\n";
  // An interrupt or termination request (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break, a console close) is
  // taken by the watcher, which closes the listener to end the serving loop. The watcher ends before
  // the listener goes away, so its Close never runs on a destroyed listener.
  auto watcher = app::SignalWatcher::Start([&](const char*) { (void)(*listener)->Close(); });
  if (!watcher) {
    std::cerr << "quillon-agent: " << watcher.error().Text() << "\n";
    return 2;
  }

  tools::DeliveryServer server(options, out);
  // The outcome is held back while the watcher stops and the statistics are printed, so a failed
  // run reports its counts as well.
  auto served = server.Run(**listener);
  // The loop also ends on its own (request limit, error): the watcher is stopped; a request that
  // arrives after that is swallowed.
  watcher->reset();
  (void)(*listener)->Close();
  std::cerr << server.Stats().Json() << "\n";
  if (!served) {
    std::cerr << "quillon-agent: " << served.error().Text() << "\n";
    return 1;
  }
  return 0;
}

// Sends one request and prints the answer. It returns 0 for an answer with status 200, 1 for an
// answer with another status, and 2 when there is no answer at all: a bad rule or request file, a
// command that cannot be built, or a failed exchange.
int Send(const std::string& pipe, const std::string& command, const std::string& argument, bool in_body,
         const std::string& path_override, std::chrono::milliseconds timeout) {
  // This starting value is a placeholder: each path below either assigns an answer or returns.
  Result<protocol::Response> answer = Fail("no command");
  if (command == "raw") {
    // Binary mode keeps the request's bytes as they are; text mode on Windows would turn CR LF
    // into LF.
    std::ifstream file(argument, std::ios::binary);
    if (!file) {
      std::cerr << "quillon-agent: cannot read " << argument << "\n";
      return 2;
    }
    std::stringstream bytes;
    bytes << file.rdbuf();
    answer = tools::SendRaw(pipe, bytes.str(), timeout);
  } else {
    std::string rule;
    if (command == "add-rule" || command == "delete-rule") {
      if (argument.empty()) {
        std::cerr << "quillon-agent: " << command << " needs a rule file\n";
        return 2;
      }
      auto read = tools::ReadRuleFile(argument);
      if (!read) {
        std::cerr << "quillon-agent: " << read.error().Text() << "\n";
        return 2;
      }
      rule = std::move(*read);
    }
    auto request = tools::CommandRequest(command, rule, tools::CommandPaths{}, in_body);
    if (!request) {
      std::cerr << "quillon-agent: " << request.error().Text() << "\n";
      return 2;
    }
    // The override comes after the request is built, so it replaces the target and leaves the
    // command's headers and body alone. A raw request carries its own target and does not come
    // through here.
    if (!path_override.empty()) request->Path = path_override;
    answer = tools::SendCommand(pipe, *request, timeout);
  }
  if (!answer) {
    std::cerr << "quillon-agent: " << answer.error().Text() << "\n";
    return 2;
  }
  std::cout << tools::FormatAnswer(*answer) << std::endl;
  // The answer has already been printed, so a refusal by the plugin is still readable beside the
  // exit status 1.
  return answer->Status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plays the agent beside a running plugin: takes its deliveries or sends it commands."};
  // Exactly one subcommand is required, so once parsing succeeds, "serve" not being parsed means
  // "send" was.
  app.require_subcommand(1);

  auto* serve = app.add_subcommand("serve", "Listen on the agent's pipe and print one JSON line per event");
  std::string serve_pipe = R"(\\.\pipe\EventlogToCore)";
  std::string out_path;
  tools::ServeOptions options;
  int delay_ms = 0;
  serve->add_option("--pipe", serve_pipe, "Pipe to listen on")->capture_default_str();
  serve->add_option("--out", out_path, "Append the lines to this file instead of standard output");
  serve->add_flag("--headers", options.with_headers, "Print the request's path and headers with each event");
  serve->add_option("--status", options.status, "Status to answer with")
      ->check(CLI::Range(100, 999))
      ->capture_default_str();
  serve->add_option("--delay-ms", delay_ms, "Wait this long before answering")->check(CLI::NonNegativeNumber);
  serve->add_option("--max-requests", options.max_requests, "Stop after this many requests (0: never)");

  auto* send = app.add_subcommand("send", "Send one command to the plugin's pipe and print the answer");
  std::string send_pipe = R"(\\.\pipe\CoreToEventlog)";
  std::string command;
  std::string argument;
  bool in_body = false;
  std::string path_override;
  int timeout_ms = 10000;
  send->add_option("--pipe", send_pipe, "The plugin's pipe")->capture_default_str();
  send->add_flag("--in-body", in_body, "Send the rule in the body instead of the task-input header");
  send->add_option("--path", path_override, "Request target instead of the command's usual path");
  send->add_option("--timeout-ms", timeout_ms, "Give up after this long")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The file argument below stays optional because shutdown and reload take none. Its absence is
  // checked for raw in main and for the two rule commands in Send.
  send->add_option("command", command, "shutdown | reload | add-rule | delete-rule | raw")
      ->required()
      ->check(CLI::IsMember({"shutdown", "reload", "add-rule", "delete-rule", "raw"}));
  send->add_option("file", argument, "Rule file (add-rule, delete-rule) or request file (raw)");

  // This macro returns from main when parsing fails or help was asked for, so the code below sees
  // valid options.
  CLI11_PARSE(app, argc, argv);
  if (serve->parsed()) {
    // The option is read as a plain count and becomes a duration here, once parsing has filled it.
    options.delay = std::chrono::milliseconds(delay_ms);
    return Serve(serve_pipe, out_path, options);
  }
  if (command == "raw" && argument.empty()) {
    std::cerr << "quillon-agent: raw needs a request file\n";
    return 2;
  }
  return Send(send_pipe, command, argument, in_body, path_override, std::chrono::milliseconds(timeout_ms));
}
