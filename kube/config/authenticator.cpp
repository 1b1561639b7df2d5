// The credential sources behind NewAuthenticator: static values, a token file that is read
// again as it rotates, and credential plugins whose answers are cached until they expire.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kube/config/exec_credential.h"
#include "kube/config/file_util.h"
#include "kube/config/klog.h"
#include "kube/config/rest_config.h"
#include "kube/config/subprocess.h"

namespace kube {
namespace {

using config_internal::IsHeaderSafe;
using config_internal::ReadWholeFile;
using config_internal::TrimSpace;

class StaticAuthenticator final : public Authenticator {
 public:
  explicit StaticAuthenticator(Credentials creds) : creds_(std::move(creds)) {}
  support::Result<Credentials> Current(const support::Context&) override { return creds_; }
  void Unauthorized(const Credentials&) override {}

 private:
  const Credentials creds_;
};

// A bearer token kept in a file that something else rewrites (a projected service-account
// token, for one). The last good token stays in use while the file cannot be read.
class TokenFileAuthenticator final : public Authenticator {
 public:
  TokenFileAuthenticator(std::string path, std::string initial, AuthenticatorOptions options)
      : path_(std::move(path)), token_(std::move(initial)), options_(std::move(options)) {}

  support::Result<Credentials> Current(const support::Context&) override {
    std::lock_guard lock(mu_);
    auto now = options_.monotonic_now();
    if (token_.empty() || !read_at_ || now - *read_at_ >= options_.token_file_period) {
      read_at_ = now;
      auto fresh = readToken();
      if (fresh) {
        token_ = std::move(*fresh);
      } else if (token_.empty()) {
        return fresh.error();
      } else {
        Logf("Unable to rotate token: {}", fresh.error());
      }
    }
    Credentials creds;
    creds.bearer_token = token_;
    return creds;
  }

  void Unauthorized(const Credentials& used) override {
    std::lock_guard lock(mu_);
    // Only the token that was refused: another caller may have read a newer one already.
    if (used.bearer_token == token_) read_at_.reset();
  }

 private:
  support::Result<std::string> readToken() const {
    auto data = ReadWholeFile(path_, 1 << 20);
    if (!data) return data.error();
    std::string token(TrimSpace(*data));
    if (token.empty()) return support::Errorf("read empty token from file \"{}\"", path_);
    if (!IsHeaderSafe(token)) {
      return support::Errorf("token file {} holds characters not allowed in a header", path_);
    }
    return token;
  }

  const std::string path_;
  std::mutex mu_;
  std::string token_;
  std::optional<support::Clock::time_point> read_at_;  // none: read before the next use
  const AuthenticatorOptions options_;
};

// Runs a credential plugin when there is no valid answer, one run at a time: callers that come
// while a run is under way wait for its answer. A run happens on the thread of the caller that
// started it, under that caller's context; if that context ends, a waiting caller starts the
// next run under its own.
class ExecAuthenticator final : public Authenticator {
 public:
  ExecAuthenticator(const RestConfig& config, AuthenticatorOptions options)
      : exec_(*config.exec), options_(std::move(options)) {
    exec_info_ = ExecInfoJson(exec_, config, /*interactive=*/false);
  }

  support::Result<Credentials> Current(const support::Context& ctx) override {
    // Declared before the lock: it must be registered and dropped without the lock held, since
    // its callback takes the lock.
    support::ContextWaker waker(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (cached_ && !expiredLocked()) return cached_->creds;
      if (auto err = ctx.Err()) return support::Wrap(*err, "getting credentials");
      if (!running_) {
        running_ = true;
        const uint64_t run = ++started_runs_;
        const std::string previous = last_token_;
        lock.unlock();
        auto result = runPlugin(ctx, previous);
        lock.lock();
        running_ = false;
        finished_runs_ = run;
        if (result) {
          cached_ = *result;
          last_token_ = result->creds.bearer_token;
          last_error_.reset();
        } else {
          // A run cut short by its own caller's context says nothing about the plugin.
          runner_gave_up_ = ctx.IsDone();
          last_error_ = result.error();
        }
        cv_.notify_all();
        if (!result) return result.error();
        return result->creds;
      }
      const uint64_t awaited = started_runs_;
      if (options_.on_join_run) {
        lock.unlock();
        options_.on_join_run();
        lock.lock();
      }
      cv_.wait(lock, [&] { return finished_runs_ >= awaited || ctx.IsDone(); });
      if (finished_runs_ < awaited) return support::Wrap(*ctx.Err(), "getting credentials");
      if (finished_runs_ == awaited && last_error_ && !runner_gave_up_) return *last_error_;
    }
  }

  void Unauthorized(const Credentials& used) override {
    std::lock_guard lock(mu_);
    if (cached_ && cached_->creds.bearer_token == used.bearer_token &&
        cached_->creds.cert_data == used.cert_data) {
      cached_.reset();
    }
  }

 private:
  struct Cached {
    Credentials creds;
    std::optional<std::chrono::system_clock::time_point> expiry;
  };

  bool expiredLocked() const { return cached_->expiry && options_.now() >= *cached_->expiry; }

  // The last part of the plugin's standard error, on one line, without a token it handed out
  // before (a plugin may well print what it failed to refresh).
  static std::string stderrText(std::string tail, const std::string& secret) {
    if (!secret.empty()) {
      for (size_t at = tail.find(secret); at != std::string::npos; at = tail.find(secret, at)) {
        tail.replace(at, secret.size(), "[redacted]");
      }
    }
    for (char& c : tail) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return std::string(TrimSpace(tail));
  }

  support::Result<Cached> runPlugin(const support::Context& ctx, const std::string& previous) {
    if (exec_.interactive_mode == "Always") {
      return support::Error(
          "getting credentials: exec plugin cannot support interactive mode: standard input is "
          "not a terminal");
    }
    CommandSpec spec;
    spec.path = exec_.command;
    spec.args = exec_.args;
    spec.env = exec_.env;
    spec.env.emplace_back("KUBERNETES_EXEC_INFO", exec_info_);
    spec.timeout = options_.exec_timeout;
    spec.max_stdout = options_.exec_max_output;
    auto run = RunCommand(ctx, spec);
    if (!run) {
      if (run.error().Is(CommandNotFound()) && !exec_.install_hint.empty()) {
        std::string hint = exec_.install_hint;
        for (char& c : hint) {
          if (c == '\n' || c == '\r') c = ' ';
        }
        return support::WrapWithText(run.error(),
                                     fmt::format("getting credentials: {}; install hint: {}",
                                                 run.error().Message(), TrimSpace(hint)));
      }
      return support::Wrap(run.error(), "getting credentials");
    }
    if (!run->exited || run->exit_code != 0) {
      std::string how = run->exited ? fmt::format("failed with exit code {}", run->exit_code)
                                    : fmt::format("was killed by signal {}", run->signal);
      std::string err = stderrText(run->err_tail, previous);
      return support::Errorf("getting credentials: exec: executable {} {}{}{}", exec_.command, how,
                             err.empty() ? "" : ", stderr: ", err);
    }
    auto status = ParseExecCredential(run->out, exec_.api_version);
    if (!status) return support::Wrap(status.error(), "getting credentials");
    Cached cached;
    cached.creds.bearer_token = std::move(status->token);
    cached.creds.cert_data = std::move(status->client_certificate_data);
    cached.creds.key_data = std::move(status->client_key_data);
    cached.expiry = status->expiration;
    return cached;
  }

  const ExecConfig exec_;
  const AuthenticatorOptions options_;
  std::string exec_info_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Cached> cached_;
  std::string last_token_;  // kept out of later error texts
  bool running_ = false;
  uint64_t started_runs_ = 0;
  uint64_t finished_runs_ = 0;
  std::optional<support::Error> last_error_;
  bool runner_gave_up_ = false;
};

}  // namespace

std::shared_ptr<Authenticator> NewAuthenticator(const RestConfig& config) {
  return NewAuthenticator(config, AuthenticatorOptions{});
}

std::shared_ptr<Authenticator> NewAuthenticator(const RestConfig& config,
                                                AuthenticatorOptions options) {
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  if (!options.monotonic_now) options.monotonic_now = [] { return support::Clock::now(); };
  if (!config.bearer_token_file.empty()) {
    return std::make_shared<TokenFileAuthenticator>(config.bearer_token_file, config.bearer_token,
                                                    std::move(options));
  }
  // Credentials written into the configuration take precedence over a plugin, as with kubectl.
  const bool has_static = !config.bearer_token.empty() || !config.username.empty() ||
                          !config.password.empty() || !config.cert_data.empty();
  if (config.exec && !has_static) {
    return std::make_shared<ExecAuthenticator>(config, std::move(options));
  }
  Credentials creds;
  creds.bearer_token = config.bearer_token;
  creds.username = config.username;
  creds.password = config.password;
  return std::make_shared<StaticAuthenticator>(std::move(creds));
}

}  // namespace kube
