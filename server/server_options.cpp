#include "server/server_options.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/cli_parse.h"
#include "base/strings.h"
#include "server/http/address_range.h"

namespace brindle::server {
namespace {

// An option read the moment it is met, so the first bad one on the line is
// reported and every earlier one has already taken effect. A bad value throws
// the line to report, which ParseWithCli catches.
void AddOption(CLI::App& app, const std::string& name,
               const std::function<void(const std::string&)>& apply) {
    app.add_option_function<std::string>(name, apply)->trigger_on_parse();
}

void AddNumber(CLI::App& app, const std::string& name, unsigned long minimum, unsigned long maximum,
               const std::function<void(unsigned long)>& store) {
    AddOption(app, name, [=](const std::string& value) {
        std::optional<unsigned long> number = ParseDecimal(value, minimum, maximum);
        if (!number) {
            throw std::invalid_argument("bad value for " + name + ": " + value);
        }
        store(*number);
    });
}

// A value that must not be empty, such as a path.
void AddText(CLI::App& app, const std::string& name, const std::string& what,
             const std::function<void(const std::string&)>& store) {
    AddOption(app, name, [=](const std::string& value) {
        if (value.empty()) {
            throw std::invalid_argument(name + " needs " + what);
        }
        store(value);
    });
}

// A repeatable address range; the first one given replaces the default.
void AddRanges(CLI::App& app, const std::string& name, std::vector<AddressRange>& ranges) {
    auto given = std::make_shared<bool>(false);
    AddOption(app, name, [=, &ranges](const std::string& value) {
        auto range = AddressRange::Parse(value);
        if (!range) {
            throw std::invalid_argument("bad value for " + name + ": " + value);
        }
        if (!std::exchange(*given, true)) {
            ranges.clear();
        }
        ranges.push_back(*range);
    });
}

}  // namespace

std::string UsageText() {
    return "Usage: brindlenet-directory [options]\n"
           "\n"
           "The Brindlenet directory server: users register with it, publish their\n"
           "shared-file lists, search each other's files and look up each other's\n"
           "addresses. It answers HTTP POST requests on any path (clients use\n"
           "/examples/servlet/brindlenet) and keeps everything in one SQLite file,\n"
           "or in a PostgreSQL database that several servers can share.\n"
           "It logs one line per request to standard error and runs until it is\n"
           "interrupted (Ctrl-C or SIGTERM). Given a certificate it serves HTTPS\n"
           "(TLS 1.2 or 1.3) instead of HTTP, and SIGHUP makes it read the\n"
           "certificate and key again without dropping open connections; a plain\n"
           "HTTP server logs SIGHUP and carries on.\n"
           "\n"
           "Options:\n"
           "  --port N              TCP port to listen on (default 8080; 0 picks a free one)\n"
           "  --bind ADDR           address to listen on (default 0.0.0.0, every IPv4\n"
           "                        address; \"::\" takes IPv6 and IPv4 clients)\n"
           "  --db PATH|URI         database file, created when missing (default\n"
           "                        brindlenet-directory.db in the working directory),\n"
           "                        or a PostgreSQL URI (postgresql://user:pass@host/db);\n"
           "                        the PostgreSQL database must use the SQL_ASCII\n"
           "                        encoding: createdb -E SQL_ASCII -l C -T template0 NAME\n"
           "  --db-replica URI      a PostgreSQL read replica that takes searches and\n"
           "                        address lookups (repeatable; needs a PostgreSQL --db)\n"
           "  --max-connections N   connections served at once (default 1000)\n"
           "  --max-per-address N   connections at once from one address (default 64)\n"
           "  --timeout SECONDS     close a connection idle this long (default 30)\n"
           "  --header-timeout SECONDS\n"
           "                        close a connection whose request headers are not all\n"
           "                        in this long after it opened or after its previous\n"
           "                        reply, however slowly they trickle (default 10; over\n"
           "                        HTTPS the handshake counts too)\n"
           "  --body-timeout SECONDS\n"
           "                        close a connection whose request body is not all in\n"
           "                        this long after its headers (default 60)\n"
           "  --max-files N         files one user may publish (default 250000)\n"
           "  --push-wait SECONDS   answer a peer's waiting request \"NONE\" after this\n"
           "                        long when nothing came for it (default 60)\n"
           "  --pushes-per-minute N pushes and relayed messages one user may ask for\n"
           "                        per minute (default 30)\n"
           "  --max-waiting N       peers waiting for pushes at once (default 100000)\n"
           "  --handler-threads N   threads running requests: password checks and the\n"
           "                        database (default 8)\n"
           "  --trusted-proxy CIDR  a reverse proxy in front of this server (repeatable):\n"
           "                        its requests count as coming from the last address in\n"
           "                        their X-Forwarded-For header (e.g. 127.0.0.1/32)\n"
           "  --admin-from CIDR     who may GET /healthz and /metrics (repeatable; default\n"
           "                        127.0.0.0/8 and ::1)\n"
           "  --tls-cert FILE       serve HTTPS with the certificate in this PEM file (the\n"
           "                        server's certificate first, then any intermediate\n"
           "                        ones); needs --tls-key\n"
           "  --tls-key FILE        the certificate's private key (PEM, unencrypted)\n"
           "  --help                show this text and exit\n";
}

bool ParseCommandLine(int argc, const char* const* argv, ServerConfig& config, std::string& error) {
    CLI::App app;
    app.set_help_flag();  // --help prints UsageText(), not CLI11's own listing
    app.allow_extras();   // unknown words are reported below in this program's wording
    app.add_flag("-h,--help", config.help);
    auto& http = config.http;
    AddOption(app, "--bind", [&](const std::string& v) { http.bindAddress = v; });
    AddText(app, "--db", "a path", [&](const std::string& v) { config.databasePath = v; });
    AddText(app, "--db-replica", "a URI",
            [&](const std::string& v) { config.replicaUris.push_back(v); });
    AddText(app, "--tls-cert", "a file",
            [&](const std::string& v) { http.tlsCertificateFile = v; });
    AddText(app, "--tls-key", "a file", [&](const std::string& v) { http.tlsKeyFile = v; });
    AddNumber(app, "--port", 0, 65535, [&](unsigned long n) { http.port = static_cast<int>(n); });
    AddNumber(app, "--max-connections", 1, 100000,
              [&](unsigned long n) { http.maxConnections = static_cast<unsigned>(n); });
    AddNumber(app, "--max-per-address", 1, 100000,
              [&](unsigned long n) { http.maxConnectionsPerAddress = static_cast<unsigned>(n); });
    AddNumber(app, "--timeout", 1, 86400,
              [&](unsigned long n) { http.idleTimeoutSeconds = static_cast<unsigned>(n); });
    AddNumber(app, "--header-timeout", 1, 86400,
              [&](unsigned long n) { http.headerTimeout = std::chrono::seconds(n); });
    AddNumber(app, "--body-timeout", 1, 86400,
              [&](unsigned long n) { http.bodyTimeout = std::chrono::seconds(n); });
    AddNumber(app, "--max-files", 0, 10000000,
              [&](unsigned long n) { config.limits.maxFilesPerUser = n; });
    AddNumber(app, "--push-wait", 1, 3600,
              [&](unsigned long n) { config.limits.push.waitTimeout = std::chrono::seconds(n); });
    AddNumber(app, "--pushes-per-minute", 1, 100000,
              [&](unsigned long n) { config.limits.push.sendsPerMinute = n; });
    AddNumber(app, "--max-waiting", 1, 10000000,
              [&](unsigned long n) { config.limits.push.maxWaiting = n; });
    AddNumber(app, "--handler-threads", 1, 256,
              [&](unsigned long n) { http.handlerThreads = static_cast<unsigned>(n); });
    AddRanges(app, "--trusted-proxy", http.trustedProxies);
    AddRanges(app, "--admin-from", http.adminFrom);
    if (!ParseWithCli(app, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                      error)) {
        return false;
    }
    if (auto extra = app.remaining(); !extra.empty()) {
        error = "unknown option: " + extra.front().substr(0, extra.front().find('='));
        return false;
    }
    if (http.tlsCertificateFile.empty() != http.tlsKeyFile.empty()) {
        error = http.tlsKeyFile.empty() ? "--tls-cert needs --tls-key as well"
                                        : "--tls-key needs --tls-cert as well";
        return false;
    }
    return true;
}

}  // namespace brindle::server
