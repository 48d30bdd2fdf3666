#pragma once

// A simulated worker node for the edge daemon's tests: it dials the edge's
// node listener over loopback TCP, registers with a token, and answers runs
// (started, one delta, complete), provider tunnels (a response start and
// body chunks, optionally held open), node commands and configuration
// refreshes. It records what it received.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_stream.h"
#include "orvex/runtime.pb.h"

namespace orvex::edge::testing {

using namespace std::chrono_literals;

class SimNode {
 public:
  // With holdTunnels, a tunnel sends its start and first chunk, then one
  // chunk every 20 ms until Release() (or 10 s), then its end.
  bool holdTunnels = false;
  // The content type of a streamed tunnel's answer (guarded by mu_: a test
  // may set it while the node runs).
  std::string streamContentType = "text/event-stream";
  // Set: the node dials over TLS with this context (checked against 127.0.0.1).
  std::shared_ptr<const link::TlsContext> tls;
  std::string dialError;  // why the last Dial failed
  // Without answerRefreshes, configuration refreshes are recorded but never
  // answered (a node that has stopped responding). Set before Dial.
  bool answerRefreshes = true;
  // Without reportUsage, a run completes without usage (unknown, as for a
  // program that reports none). Set before Dial.
  bool reportUsage = true;

  ~SimNode() {
    Release();
    if (client_) (void)client_->Close();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  // Dials the edge and, with sendRegister, sends a RegisterRequest with token.
  bool Dial(uint16_t port, bool sendRegister, const std::string& token) {
    link::TcpLinkOptions opts{.parserMap = link::MakeParserMap<orvex::RegisterResponse, orvex::RunRequest,
                                                               orvex::ProviderTunnelRequest, orvex::NodeCommandRequest,
                                                               orvex::CancelRequest, orvex::NodeConfigRefreshRequest>()};
    if (tls) opts.wrap = link::TlsDialWrap(tls, "127.0.0.1", 10s);
    auto c = link::DialTcp("127.0.0.1", port, std::move(opts));
    if (!c.ok()) {
      dialError = c.error().Message();
      return false;
    }
    client_ = *c;
    link::TcpClient* raw = client_.get();
    // On the reader thread, as the agent takes it: a refused link is closed
    // right after its answer, and a queued message is dropped at the link's end.
    link::AddInlineListenerTyped<orvex::RegisterResponse>(*raw, [this](const std::shared_ptr<const orvex::RegisterResponse>& r) {
      std::lock_guard lk(mu_);
      registered_ = *r;
      cv_.notify_all();
    });
    link::AddListenerTyped<orvex::RunRequest>(*raw, [this, raw](const std::shared_ptr<const orvex::RunRequest>& r) {
      {
        std::lock_guard lk(mu_);
        runs_.push_back(*r);
      }
      onRun(*raw, *r);
    });
    link::AddListenerTyped<orvex::CancelRequest>(*raw, [this, raw](const std::shared_ptr<const orvex::CancelRequest>& r) {
      {
        std::lock_guard lk(mu_);
        cancels_.push_back(*r);
        cv_.notify_all();
      }
      orvex::RunEvent ev;
      ev.set_run_id(r->run_id());
      ev.set_type("cancelled");
      (void)raw->Send(ev);
    });
    link::AddListenerTyped<orvex::ProviderTunnelRequest>(
        *raw, [this, raw](const std::shared_ptr<const orvex::ProviderTunnelRequest>& r) {
          std::lock_guard lk(mu_);
          tunnels_.push_back(*r);
          threads_.emplace_back([this, raw, req = *r] { runTunnel(*raw, req); });
        });
    link::AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *raw, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          res.set_type(r.type());
          res.mutable_usage_status()->set_raw_output("usage ok");
          (*res.mutable_result())["caps"] = "cli,codex";
          return res;
        });
    link::AddRequestListenerTyped<orvex::NodeConfigRefreshRequest, orvex::NodeConfigRefreshResponse>(
        *raw, [this](const orvex::NodeConfigRefreshRequest& r) -> base::Result<orvex::NodeConfigRefreshResponse> {
          {
            std::lock_guard lk(mu_);
            refreshes_.push_back(r);
            cv_.notify_all();
          }
          if (!answerRefreshes) return base::Error("silent");  // nothing is sent back
          orvex::NodeConfigRefreshResponse res;
          res.set_request_id(r.request_id());
          res.set_status(orvex::NODE_CONFIG_REFRESH_STATUS_APPLIED);
          return res;
        });
    raw->AddDisconnectListener([this](const std::shared_ptr<link::TcpClient>&) {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    if (sendRegister) {
      orvex::RegisterRequest req;
      req.set_token(token);
      if (auto st = raw->Send(req); !st.ok()) {
        fprintf(stderr, "sim node: register send: %s (%s %s)\n", st.error().Message().c_str(), raw->DisconnectInfo().Reason.c_str(), raw->DisconnectInfo().Error.c_str());
        return false;
      }
    }
    return true;
  }

  std::optional<orvex::RegisterResponse> WaitRegistered(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return registered_.has_value(); });
    return registered_;
  }

  bool WaitClosed(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return closed_; });
  }

  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<orvex::CancelRequest> Cancels() {
    std::lock_guard lk(mu_);
    return cancels_;
  }
  std::vector<orvex::NodeConfigRefreshRequest> Refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  std::vector<orvex::ProviderTunnelRequest> Tunnels() {
    std::lock_guard lk(mu_);
    return tunnels_;
  }
  std::vector<orvex::RunRequest> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  size_t RefreshCount() {
    std::lock_guard lk(mu_);
    return refreshes_.size();
  }
  link::TcpClient& Client() { return *client_; }

  std::mutex mu_;
  std::condition_variable cv_;

 private:
  void onRun(link::TcpClient& c, const orvex::RunRequest& r) {
    if (r.input().fields().count("hold") > 0) return;  // the test cancels it
    const std::string prompt = r.input().fields().count("prompt") ? r.input().fields().at("prompt").string_value() : "";
    if (r.input().fields().count("deltas") > 0) {
      // As many delta events as asked, as fast as the link takes them: in
      // batches written together, as a node relaying a fast program does
      // (one waited-for send per event would make the time a thread
      // hand-off per event, seconds on a busy machine).
      const auto n = static_cast<int64_t>(r.input().fields().at("deltas").number_value());
      constexpr int64_t kBatch = 512;
      for (int64_t from = 0; from < n; from += kBatch) {
        std::vector<link::Communicator::PendingEnvelope> batch;
        auto written = std::make_shared<std::promise<bool>>();
        const int64_t to = std::min(n, from + kBatch);
        for (int64_t i = from; i < to; i++) {
          orvex::RunEvent ev;
          ev.set_run_id(r.run_id());
          ev.set_type("delta");
          ev.set_delta(std::to_string(i) + "\n");
          auto env = c.Envelope(ev);
          if (!env.ok()) return;
          std::function<void(const base::Status&)> done;
          if (i + 1 == to) done = [written](const base::Status& st) { written->set_value(st.ok()); };
          else done = [](const base::Status&) {};
          batch.emplace_back(std::move(*env), std::move(done));
        }
        auto ok = written->get_future();
        c.SendEnvelopesAsync(std::move(batch));
        if (!ok.get()) return;
      }
      orvex::RunEvent done;
      done.set_run_id(r.run_id());
      done.set_type("complete");
      (void)c.Send(done);
      return;
    }
    for (const char* type : {"started", "delta", "complete"}) {
      orvex::RunEvent ev;
      ev.set_run_id(r.run_id());
      ev.set_type(type);
      if (std::string(type) == "delta") ev.set_delta("echo: " + prompt);
      if (std::string(type) == "complete" && reportUsage) {
        ev.mutable_usage()->set_input_tokens(3);
        ev.mutable_usage()->set_output_tokens(5);
      }
      (void)c.Send(ev);
    }
  }

  void runTunnel(link::TcpClient& c, const orvex::ProviderTunnelRequest& r) {
    std::string streamType;
    {
      std::lock_guard lk(mu_);
      streamType = streamContentType;
    }
    int64_t seq = 0;
    auto frame = [&](orvex::ProviderTunnelFrameKind kind, const std::string& body) {
      orvex::ProviderTunnelFrame f;
      f.set_run_id(r.run_id());
      f.set_tunnel_id(r.tunnel_id());
      f.set_sequence(seq++);
      f.set_kind(kind);
      f.set_body(body);
      if (kind == orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START) {
        f.set_status_code(200);
        (*f.mutable_headers())["Content-Type"] = r.stream() ? streamType : "application/json";
        (*f.mutable_headers())["X-Upstream"] = "sim";
      }
      if (kind == orvex::PROVIDER_TUNNEL_FRAME_KIND_END) f.set_end(true);
      return c.Send(f).ok();
    };
    if (!frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "")) return;
    if (!frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "data: {\"chunk\":1}\n\n")) return;
    if (holdTunnels) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, 20ms, [this] { return released_; })) break;
        }
        if (!frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, ": tick\n\n")) return;
      }
    }
    (void)frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "data: {\"chunk\":2,\"body\":" + std::to_string(r.body().size()) + "}\n\n");
    (void)frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_END, "");
  }

  std::shared_ptr<link::TcpClient> client_;
  std::optional<orvex::RegisterResponse> registered_;
  bool closed_ = false;
  bool released_ = false;
  std::vector<orvex::RunRequest> runs_;
  std::vector<orvex::CancelRequest> cancels_;
  std::vector<orvex::NodeConfigRefreshRequest> refreshes_;
  std::vector<orvex::ProviderTunnelRequest> tunnels_;
  std::vector<std::thread> threads_;
};

}  // namespace orvex::edge::testing
