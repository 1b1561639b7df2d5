#include "kube/config/kubeconfig.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "kube/config/exec_credential.h"
#include "kube/config/file_util.h"
#include "kube/config/klog.h"
#include "support/os.h"
#include "support/quote.h"

namespace kube {
namespace {

using config_internal::DecodeBase64;
using config_internal::IsHeaderSafe;
using config_internal::ReadWholeFile;
using config_internal::TrimSpace;
using support::Quote;

// One file's entries, with the paths in them already made absolute against that file's folder.
struct KcCluster {
  std::string server;
  std::string ca_file;
  std::string ca_data;
  bool insecure = false;
  std::string tls_server_name;
  std::string proxy_url;
};

struct KcUser {
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::optional<std::string> auth_provider;  // its name
  bool impersonates = false;
};

struct KcContext {
  std::string cluster;
  std::string user;
};

struct Kubeconfig {
  std::map<std::string, KcCluster> clusters;
  std::map<std::string, KcUser> users;
  std::map<std::string, KcContext> contexts;
  std::string current_context;
};

// Reads fields of one YAML mapping; every message names the field, never its value.
class Fields {
 public:
  Fields(const YAML::Node& node, std::string where) : node_(node), where_(std::move(where)) {}

  support::Result<std::string> String(const char* key) const {
    const YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return std::string();
    if (!v.IsScalar()) return support::Errorf("{}.{}: expected a string", where_, key);
    return v.Scalar();
  }

  support::Result<bool> Bool(const char* key) const {
    const YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return false;
    bool b = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b)) {
      return support::Errorf("{}.{}: expected true or false", where_, key);
    }
    return b;
  }

  support::Result<std::string> Base64(const char* key) const {
    auto text = String(key);
    if (!text) return text.error();
    auto data = DecodeBase64(*text);
    if (!data) return support::Wrap(data.error(), fmt::format("{}.{}", where_, key));
    return data;
  }

  bool Has(const char* key) const {
    const YAML::Node v = node_[key];
    return v.IsDefined() && !v.IsNull();
  }

  // A mapping below this one (absent and null read as empty).
  support::Result<YAML::Node> Map(const char* key) const {
    const YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!v.IsMap()) return support::Errorf("{}.{}: expected a mapping", where_, key);
    return v;
  }

  support::Result<YAML::Node> Seq(const char* key) const {
    const YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
    if (!v.IsSequence()) return support::Errorf("{}.{}: expected a list", where_, key);
    return v;
  }

  const std::string& Where() const { return where_; }

 private:
  const YAML::Node node_;
  std::string where_;
};

#define LC_TRY(var, expr)               \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

std::string resolvePath(const std::filesystem::path& base, const std::string& p) {
  if (p.empty() || p.front() == '/') return p;
  return (base / p).lexically_normal().string();
}

support::Result<ExecConfig> parseExec(const YAML::Node& node, const std::string& where,
                                      const std::filesystem::path& base) {
  Fields f(node, where);
  ExecConfig exec;
  LC_TRY(command, f.String("command"));
  // A bare name is looked up on PATH; a path with a slash is relative to the file.
  exec.command = command.find('/') == std::string::npos ? command : resolvePath(base, command);
  LC_TRY(api_version, f.String("apiVersion"));
  exec.api_version = api_version;
  LC_TRY(hint, f.String("installHint"));
  exec.install_hint = hint;
  LC_TRY(provide, f.Bool("provideClusterInfo"));
  exec.provide_cluster_info = provide;
  LC_TRY(mode, f.String("interactiveMode"));
  exec.interactive_mode = mode;
  // Plugins of the beta protocol predate the setting; the stable protocol must state it.
  if (mode.empty() && api_version == kExecApiV1beta1) exec.interactive_mode = "IfAvailable";
  LC_TRY(args, f.Seq("args"));
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].IsScalar()) return support::Errorf("{}.args[{}]: expected a string", where, i);
    exec.args.push_back(args[i].Scalar());
  }
  LC_TRY(env, f.Seq("env"));
  for (size_t i = 0; i < env.size(); ++i) {
    std::string at = fmt::format("{}.env[{}]", where, i);
    if (!env[i].IsMap()) return support::Errorf("{}: expected a mapping", at);
    Fields e(env[i], at);
    LC_TRY(name, e.String("name"));
    LC_TRY(value, e.String("value"));
    exec.env.emplace_back(name, value);
  }
  return exec;
}

support::Result<KcCluster> parseCluster(const YAML::Node& node, const std::string& where,
                                        const std::filesystem::path& base) {
  Fields f(node, where);
  KcCluster c;
  LC_TRY(server, f.String("server"));
  c.server = server;
  LC_TRY(ca_file, f.String("certificate-authority"));
  c.ca_file = resolvePath(base, ca_file);
  LC_TRY(ca_data, f.Base64("certificate-authority-data"));
  c.ca_data = ca_data;
  LC_TRY(insecure, f.Bool("insecure-skip-tls-verify"));
  c.insecure = insecure;
  LC_TRY(sni, f.String("tls-server-name"));
  c.tls_server_name = sni;
  LC_TRY(proxy, f.String("proxy-url"));
  c.proxy_url = proxy;
  return c;
}

support::Result<KcUser> parseUser(const YAML::Node& node, const std::string& where,
                                  const std::filesystem::path& base) {
  Fields f(node, where);
  KcUser u;
  LC_TRY(cert_file, f.String("client-certificate"));
  u.cert_file = resolvePath(base, cert_file);
  LC_TRY(cert_data, f.Base64("client-certificate-data"));
  u.cert_data = cert_data;
  LC_TRY(key_file, f.String("client-key"));
  u.key_file = resolvePath(base, key_file);
  LC_TRY(key_data, f.Base64("client-key-data"));
  u.key_data = key_data;
  LC_TRY(token, f.String("token"));
  u.token = token;
  LC_TRY(token_file, f.String("tokenFile"));
  u.token_file = resolvePath(base, token_file);
  LC_TRY(username, f.String("username"));
  u.username = username;
  LC_TRY(password, f.String("password"));
  u.password = password;
  if (f.Has("auth-provider")) {
    LC_TRY(provider, f.Map("auth-provider"));
    Fields p(provider, where + ".auth-provider");
    LC_TRY(name, p.String("name"));
    u.auth_provider = name;
  }
  if (f.Has("exec")) {
    LC_TRY(exec_node, f.Map("exec"));
    LC_TRY(exec, parseExec(exec_node, where + ".exec", base));
    u.exec = std::move(exec);
  }
  u.impersonates = f.Has("as") || f.Has("as-uid") || f.Has("as-groups") || f.Has("as-user-extra");
  return u;
}

support::Result<KcContext> parseContext(const YAML::Node& node, const std::string& where) {
  Fields f(node, where);
  KcContext c;
  LC_TRY(cluster, f.String("cluster"));
  c.cluster = cluster;
  LC_TRY(user, f.String("user"));
  c.user = user;
  return c;
}

// The named entries of one list ("clusters", "users", "contexts"), each parsed by `parse` from
// its `inner` mapping.
template <class T, class Parse>
support::Result<void> parseNamedList(const Fields& top, const char* list, const char* inner,
                                     std::map<std::string, T>& out, Parse parse) {
  LC_TRY(seq, top.Seq(list));
  for (size_t i = 0; i < seq.size(); ++i) {
    std::string where = fmt::format("{}[{}]", list, i);
    if (!seq[i].IsMap()) return support::Errorf("{}: expected a mapping", where);
    Fields entry(seq[i], where);
    LC_TRY(name, entry.String("name"));
    LC_TRY(body, entry.Map(inner));
    LC_TRY(value, parse(body, where + "." + inner));
    if (!out.emplace(name, std::move(value)).second) {
      return support::Errorf("duplicate name {} in {}", Quote(name), list);
    }
  }
  return support::Ok();
}

support::Result<Kubeconfig> parseKubeconfig(const std::string& text, const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return support::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                           e.msg);
  }
  Kubeconfig kc;
  if (!root.IsDefined() || root.IsNull()) return kc;  // an empty file is an empty configuration
  if (!root.IsMap()) return support::Error("expected a mapping at the top");

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  const std::filesystem::path base = abs.parent_path();

  try {
    Fields top(root, "");
    LC_TRY(current, top.String("current-context"));
    kc.current_context = current;
    auto r = parseNamedList(top, "clusters", "cluster", kc.clusters,
                            [&](const YAML::Node& n, const std::string& where) {
                              return parseCluster(n, where, base);
                            });
    if (!r) return r.error();
    r = parseNamedList(
        top, "users", "user", kc.users,
        [&](const YAML::Node& n, const std::string& where) { return parseUser(n, where, base); });
    if (!r) return r.error();
    r = parseNamedList(
        top, "contexts", "context", kc.contexts,
        [&](const YAML::Node& n, const std::string& where) { return parseContext(n, where); });
    if (!r) return r.error();
  } catch (const YAML::Exception& e) {
    return support::Errorf("yaml: {}", e.msg);
  }
  return kc;
}

// kubectl's rule: the first file that sets a map key keeps it, as does the first current-context.
void mergeInto(Kubeconfig& into, Kubeconfig&& from) {
  into.clusters.merge(from.clusters);
  into.users.merge(from.users);
  into.contexts.merge(from.contexts);
  if (into.current_context.empty()) into.current_context = std::move(from.current_context);
}

// Go's %v of an error list: the one error, or "[a, b]".
std::string aggregate(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return errs.front();
  return fmt::format("[{}]", fmt::join(errs, ", "));
}

// A file's contents, or the failure in the words kubectl uses for the kind of file it is.
support::Result<std::string> readReferenced(const std::string& kind, const std::string& path,
                                            const std::string& owner) {
  auto data = ReadWholeFile(path);
  if (!data) {
    return support::Errorf("unable to read {} {} for {} due to {}", kind, path, owner,
                           data.error().Message());
  }
  return data;
}

std::vector<std::string> validateCluster(const std::string& name, const KcCluster& c) {
  std::vector<std::string> errs;
  if (c.server.empty()) errs.push_back(fmt::format("no server found for cluster {}", Quote(name)));
  if (!c.proxy_url.empty()) {
    auto colon = c.proxy_url.find("://");
    std::string scheme = colon == std::string::npos ? "" : c.proxy_url.substr(0, colon);
    if (scheme != "http" && scheme != "https" && scheme != "socks5") {
      // The URL itself stays out of the message: it may carry a password.
      errs.push_back(fmt::format(
          "invalid 'proxy-url' for cluster {}: unsupported scheme {}, must be http, https, or "
          "socks5",
          Quote(name), Quote(scheme)));
    }
  }
  if (!c.ca_file.empty() && !c.ca_data.empty()) {
    errs.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        name));
  }
  if (c.insecure && (!c.ca_file.empty() || !c.ca_data.empty())) {
    errs.push_back("specifying a root certificates file with the insecure flag is not allowed");
  }
  if (!c.ca_file.empty()) {
    if (auto r = readReferenced("certificate-authority", c.ca_file, name); !r) {
      errs.push_back(r.error().Message());
    }
  }
  return errs;
}

std::vector<std::string> validateUser(const std::string& name, const KcUser& u) {
  std::vector<std::string> errs;
  std::vector<std::string> methods;
  if (!u.token.empty() || !u.token_file.empty()) methods.push_back("token");
  if (!u.username.empty() || !u.password.empty()) methods.push_back("basicAuth");
  if (methods.size() > 1) {
    errs.push_back(fmt::format(
        "more than one authentication method found for {}; found [{}], only one is allowed", name,
        fmt::join(methods, " ")));
  }
  const bool has_cert = !u.cert_file.empty() || !u.cert_data.empty();
  const bool has_key = !u.key_file.empty() || !u.key_data.empty();
  if (!u.cert_file.empty() && !u.cert_data.empty()) {
    errs.push_back(fmt::format(
        "client-cert-data and client-cert are both specified for {}. client-cert-data will "
        "override.",
        name));
  }
  if (!u.key_file.empty() && !u.key_data.empty()) {
    errs.push_back(fmt::format(
        "client-key-data and client-key are both specified for {}; client-key-data will override",
        name));
  }
  if (has_cert && !has_key) {
    errs.push_back(
        fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                    "authentication method.",
                    name));
  }
  if (has_key && !has_cert) {
    errs.push_back(fmt::format(
        "client-cert-data or client-cert must be specified for {} to use the clientCert "
        "authentication method.",
        name));
  }
  if (!u.cert_file.empty()) {
    if (auto r = readReferenced("client-cert", u.cert_file, name); !r) {
      errs.push_back(r.error().Message());
    }
  }
  if (!u.key_file.empty()) {
    if (auto r = readReferenced("client-key", u.key_file, name); !r) {
      errs.push_back(r.error().Message());
    }
  }
  if (u.auth_provider) {
    errs.push_back(fmt::format(
        "auth-provider {} of user {} is not supported; use an exec credential plugin instead",
        Quote(*u.auth_provider), Quote(name)));
  }
  if (u.impersonates) {
    errs.push_back(fmt::format(
        "impersonation (as, as-uid, as-groups, as-user-extra) of user {} is not supported",
        Quote(name)));
  }
  if (u.exec) {
    const ExecConfig& e = *u.exec;
    if (u.auth_provider) {
      errs.push_back(fmt::format(
          "authProvider cannot be provided in combination with an exec plugin for {}", name));
    }
    if (e.command.empty()) {
      errs.push_back(
          fmt::format("command must be specified for {} to use exec authentication plugin", name));
    }
    if (e.api_version.empty()) {
      errs.push_back(fmt::format(
          "apiVersion must be specified for {} to use exec authentication plugin", name));
    } else if (e.api_version != kExecApiV1 && e.api_version != kExecApiV1beta1) {
      errs.push_back(
          fmt::format("exec plugin of {}: invalid apiVersion {}", name, Quote(e.api_version)));
    }
    for (const auto& [env_name, value] : e.env) {
      if (env_name.empty()) {
        errs.push_back(fmt::format(
            "env variable name must be specified for {} to use exec authentication plugin", name));
      }
    }
    if (e.interactive_mode.empty()) {
      errs.push_back(fmt::format(
          "interactiveMode must be specified for {} to use exec authentication plugin", name));
    } else if (e.interactive_mode != "Never" && e.interactive_mode != "IfAvailable" &&
               e.interactive_mode != "Always") {
      errs.push_back(
          fmt::format("invalid interactiveMode for {}: {}", name, Quote(e.interactive_mode)));
    }
  }
  return errs;
}

support::Result<RestConfig> buildConfig(Kubeconfig& kc, const std::string& context_override) {
  const std::string context_name = context_override.empty() ? kc.current_context : context_override;
  const KcContext* context = nullptr;
  if (!context_name.empty()) {
    auto it = kc.contexts.find(context_name);
    if (it == kc.contexts.end()) {
      return support::Errorf("context {} does not exist", Quote(context_name));
    }
    context = &it->second;
  }
  KcUser no_user;
  const KcUser* user = &no_user;
  std::string user_name;
  if (context != nullptr && !context->user.empty()) {
    user_name = context->user;
    auto it = kc.users.find(user_name);
    if (it == kc.users.end())
      return support::Errorf("auth info {} does not exist", Quote(user_name));
    user = &it->second;
  }
  KcCluster no_cluster;
  const KcCluster* cluster = &no_cluster;
  std::string cluster_name;
  if (context != nullptr && !context->cluster.empty()) {
    cluster_name = context->cluster;
    auto it = kc.clusters.find(cluster_name);
    if (it == kc.clusters.end()) {
      return support::Errorf("cluster {} does not exist", Quote(cluster_name));
    }
    cluster = &it->second;
  }
  if (cluster == &no_cluster) {
    return support::Error("invalid configuration: no configuration has been provided");
  }

  std::vector<std::string> errs = validateUser(user_name, *user);
  auto cluster_errs = validateCluster(cluster_name, *cluster);
  errs.insert(errs.end(), cluster_errs.begin(), cluster_errs.end());
  if (!errs.empty()) return support::Errorf("invalid configuration: {}", aggregate(errs));

  RestConfig cfg;
  cfg.host = cluster->server;
  // A server written without a scheme is reached over TLS: tokens never travel in clear text
  // because a scheme was left out.
  if (cfg.host.find("://") == std::string::npos) cfg.host = "https://" + cfg.host;
  cfg.insecure = cluster->insecure;
  cfg.tls_server_name = cluster->tls_server_name;
  cfg.proxy_url = cluster->proxy_url;
  cfg.ca_data = cluster->ca_data;
  if (!cluster->ca_file.empty()) {
    LC_TRY(ca, readReferenced("certificate-authority", cluster->ca_file, cluster_name));
    cfg.ca_data = std::move(ca);
  }
  cfg.cert_data = user->cert_data;
  if (!user->cert_file.empty()) {
    LC_TRY(cert, readReferenced("client-cert", user->cert_file, user_name));
    cfg.cert_data = std::move(cert);
  }
  cfg.key_data = user->key_data;
  if (!user->key_file.empty()) {
    LC_TRY(key, readReferenced("client-key", user->key_file, user_name));
    cfg.key_data = std::move(key);
  }
  cfg.username = user->username;
  cfg.password = user->password;
  cfg.bearer_token = user->token;
  if (!user->token_file.empty()) {
    cfg.bearer_token_file = user->token_file;
    if (cfg.bearer_token.empty()) {
      LC_TRY(data, ReadWholeFile(user->token_file, 1 << 20));
      cfg.bearer_token = std::string(TrimSpace(data));
    }
  }
  if (!IsHeaderSafe(cfg.bearer_token)) {
    return support::Errorf(
        "invalid configuration: the token of user {} holds characters not "
        "allowed in a header",
        Quote(user_name));
  }
  cfg.exec = user->exec;
  return cfg;
}

}  // namespace

std::vector<std::string> KubeconfigPathsFromEnv() {
  std::vector<std::string> paths;
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr) return paths;
  std::set<std::string_view> seen;
  std::string_view rest(env);
  while (true) {
    auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (!item.empty() && seen.insert(item).second) paths.emplace_back(item);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

support::Result<std::string> DefaultKubeconfigPath() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (rc != 0) return support::Errorf("could not get current user: {}", support::ErrnoText(rc));
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return support::Errorf("could not get current user: no home directory for user id {}",
                             ::geteuid());
    }
    home = found->pw_dir;
  }
  return (std::filesystem::path(home) / ".kube" / "config").string();
}

namespace {

support::Result<RestConfig> loadFiles(const std::vector<std::string>& paths,
                                      const std::string& context_override,
                                      bool warn_if_all_missing) {
  Kubeconfig merged;
  std::vector<std::string> loaded, missing, errs;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto text = ReadWholeFile(path);
    if (!text) {
      if (support::ErrnoOf(text.error()) == ENOENT) {
        missing.push_back(path);
        continue;
      }
      errs.push_back(fmt::format("error loading config file \"{}\": {}", path, text.error()));
      continue;
    }
    auto kc = parseKubeconfig(*text, path);
    if (!kc) {
      errs.push_back(fmt::format("error loading config file \"{}\": {}", path, kc.error()));
      continue;
    }
    loaded.push_back(path);
    mergeInto(merged, std::move(*kc));
  }
  if (!errs.empty()) return support::Error(aggregate(errs));
  if (loaded.empty() && !missing.empty() && warn_if_all_missing) {
    Logf("Config not found: {}", fmt::join(missing, ", "));
  }
  auto cfg = buildConfig(merged, context_override);
  const std::string where = fmt::format("{}", fmt::join(loaded.empty() ? paths : loaded, ":"));
  if (!cfg) return support::Wrap(cfg.error(), fmt::format("load kubeconfig {}", where));
  cfg->origin = where;
  return cfg;
}

}  // namespace

support::Result<RestConfig> KubeconfigConfigFromFiles(const std::vector<std::string>& paths,
                                                      const std::string& context_override) {
  return loadFiles(paths, context_override, /*warn_if_all_missing=*/false);
}

support::Result<RestConfig> KubeconfigConfig(const std::string& context_override) {
  std::vector<std::string> paths = KubeconfigPathsFromEnv();
  if (!paths.empty()) return loadFiles(paths, context_override, /*warn_if_all_missing=*/true);
  auto home = DefaultKubeconfigPath();
  if (!home) return home.error();
  return loadFiles({*home}, context_override, /*warn_if_all_missing=*/false);
}

}  // namespace kube
