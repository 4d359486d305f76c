/*
 * Opens the plugin's command pipe, starts the event processor, serves commands on the calling
 * thread and then winds the run down in a fixed order. RunSequence keeps the reload channel and
 * the event queue as locals and lends them to the processor and the command server, so the tasks
 * in the wait group must end before it returns. Only after that wait does it record the status and
 * log the channel counts. When the pipe cannot be created, none of this starts.
 */
#include "app/run_sequence.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "config/checkpoints.h"
#include "processor/listen.h"
#include "support/system.h"

namespace quillon::app {
namespace {

void EndProcess(const RunLinks& links, int status) {
  if (links.exit) {
    links.exit(status);
    return;
  }
  // A null argument flushes every open C output stream, which has to happen before the process is
  // ended at once.
  std::fflush(nullptr);
  ExitProcessNow(status);
}

// The agent's answer as the log line shows it: the status and up to 1 KiB of the body.
std::string DescribeResponse(const Result<protocol::Response>& response) {
  if (!response) return "<nil>";
  std::string text = std::to_string(response->Status);
  if (response->Body) {
    // A body that cannot be read is left out and the status stands alone; status 200 with body ok
    // reads "200 ok".
    if (auto body = protocol::ReadAll(*response->Body, 1024)) text += " " + *body;
  }
  return text;
}

}  // namespace

Result<std::unique_ptr<transport::Listener>> connectAgentToPluginPipe(const ContextPtr& ctx,
                                                                      logging::Log& log,
                                                                      const config::QuillonConfig& config,
                                                                      const StartupSettings& settings,
                                                                      const RunLinks& links) {
  transport::PipeConfig pipe_settings;
  if (config.EnableSecDescOnNamedPipe) pipe_settings.SecurityDescriptor = kSystemOnlyPipeSecurity;
  transport::ServerPipe& servers =
      links.server_pipes != nullptr ? *links.server_pipes : transport::GetPipeServer();
  auto listener = servers.CreatePipe(settings.serverPipe, &pipe_settings);
  if (listener) return listener;

  const Error creation_error = listener.error();
  const std::string& transaction_id = ctx->TransactionId();
  log.Error(transaction_id, creation_error, "Error while creating pipe%s", transport::PipeFolderNote());

  // Tell the agent why the plugin cannot serve, when the agent can be reached.
  const agent::AgentLinks agent_links = links.agent.Resolved();
  auto connection = agent_links.pipes->DialPipe(settings.clientPipe, std::chrono::seconds(60));
  if (connection) {
    // An agent that takes the report and never answers must not hold the process: the answer is
    // awaited for the delivery's answer time at most, and not at all once the process is told to stop.
    transport::Conn& stream = **connection;
    // Both deadlines start from one reading of the clock, so sending and waiting share one answer
    // time instead of adding up to two.
    const auto now = std::chrono::steady_clock::now();
    stream.SetWriteDeadline(now + agent_links.answerTimeout);
    stream.SetReadDeadline(now + agent_links.answerTimeout);
    // Moving the read deadline to the present ends a read that is already waiting. The
    // subscription is declared after the connection and so is destroyed before it.
    CancelSubscription stop_waiting(ctx, [&stream] { stream.SetReadDeadline(std::chrono::steady_clock::now()); });
    auto response =
        agent_links.requestAgent(config.agentPath.data, creation_error.Text(), {}, **connection, "/errors");
    log.Info(transaction_id, "sent error to agent: %s, got response: %s",
             response ? std::string("<nil>") : response.error().Text(), DescribeResponse(response));
    if (auto closed = (*connection)->Close(); !closed) {
      log.Error(transaction_id, closed.error(), "Error while closing pipes");
    }
  }

  std::ostream& err = links.err != nullptr ? *links.err : std::cerr;
  err << creation_error.Text() << transport::PipeFolderNote() << std::endl;
  EndProcess(links, kExitServerPipeFailed);
  // Reached when the exit function only records the status; the error makes RunSequence leave
  // before any task starts.
  return std::unexpected(creation_error);
}

void RunSequence(const RunState& state, const StartupSettings& settings, const RunLinks& links) {
  logging::Log& log = *state.log;
  const std::string& transaction_id = state.context->TransactionId();

  auto listener = connectAgentToPluginPipe(state.context, log, *state.config, settings, links);
  if (!listener) return;
  // Locals are destroyed in reverse order, so this closes the pipe after the channels are gone and
  // while the listener still exists. A destructor cannot return the failure, so it is logged.
  struct CloseListener {
    transport::Listener& listener;
    logging::Log& log;
    const std::string& transaction_id;
    const std::string& name;
    ~CloseListener() {
      if (auto closed = listener.Close(); !closed) {
        log.Error(transaction_id, closed.error(), "Error while closing pipe: %s", name);
      }
    }
  } close_listener{**listener, log, transaction_id, settings.serverPipe};

  processor::ReloadChannel reload(processor::kReloadChannelCapacity);
  processor::EventQueue events(processor::kEventQueueCapacity);

  processor::ProcessorEnvironment environment = links.processor;
  if (!environment.current_config) {
    config::CurrentConfig* current = state.current;
    config::ConfigPtr loaded = state.config;
    // Takes a fresh snapshot at each call, so a reloaded configuration is seen, and falls back to
    // the one loaded at start-up. The captures are copies because the function outlives this
    // block.
    environment.current_config = [current, loaded] {
      config::ConfigPtr snapshot = current != nullptr ? current->Snapshot() : nullptr;
      return snapshot != nullptr ? snapshot : loaded;
    };
  }
  // Chosen before the environment is moved from in the next call; the counts at the end still need
  // the tracker.
  const config::CheckpointTracker& checkpoints =
      environment.checkpoints != nullptr ? *environment.checkpoints : config::ProcessCheckpoints();
  processor::InitEventProcessor(state.context, *state.wait_group, log, reload, events,
                                std::move(environment));

  agent::EventLogServer server;
  server.Cfg = std::make_shared<config::QuillonConfig>(*state.config);
  server.Logger = &log;
  server.CancelFunc = state.cancel;
  server.GlobalWait = state.wait_group;
  server.AgentToPluginPipe = settings.serverPipe;
  server.PluginToAgentPipe = settings.clientPipe;
  server.ReloadEventProcCh = &reload;
  server.EventCh = &events;
  server.Current = state.current;
  server.Links = links.agent;
  server.Process(state.context, **listener);

  // The tasks share the channels made here: wait for them before the channels go.
  state.cancel();
  // Should Process return with the context still live, the cancel is what lets tasks that watch it
  // end; without it this wait could last forever.
  state.wait_group->Wait();

  // The stop's last deliveries are made: record where they leave the channels, so a restart resumes
  // there.
  const agent::AgentLinks agent_links = links.agent.Resolved();
  if (Status written = agent_links.writeStatus(agent_links.clock->Now()); !written) {
    log.Error(transaction_id, written.error(), " Error while writing to the file");
  }
  config::LogChannelCounts(checkpoints, log, state.context->TransactionId());
}

}  // namespace quillon::app
