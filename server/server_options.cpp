#include "server/server_options.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "server/address_range.h"

namespace brindle::server {
namespace {

std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long maximum) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > maximum) {
        return std::nullopt;
    }
    return value;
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
           "certificate and key again without dropping open connections.\n"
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
           "  --max-files N         files one user may publish (default 250000)\n"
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
    bool adminFromGiven = false;  // the first --admin-from replaces the default
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> value;
        if (auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        if (option == "--help" || option == "-h") {
            config.help = true;
            continue;
        }
        bool known = option == "--port" || option == "--bind" || option == "--db" ||
                     option == "--db-replica" || option == "--max-connections" ||
                     option == "--max-per-address" || option == "--timeout" ||
                     option == "--max-files" || option == "--trusted-proxy" ||
                     option == "--admin-from" || option == "--tls-cert" || option == "--tls-key";
        if (!known) {
            error = "unknown option: " + option;
            return false;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        auto number = [&](unsigned long maximum,
                          unsigned long minimum) -> std::optional<unsigned long> {
            auto parsed = ParseNumber(*value, maximum);
            if (!parsed || *parsed < minimum) {
                error = "bad value for " + option + ": " + *value;
                return std::nullopt;
            }
            return parsed;
        };
        if (option == "--bind") {
            config.http.bindAddress = *value;
        } else if (option == "--db") {
            if (value->empty()) {
                error = "--db needs a path";
                return false;
            }
            config.databasePath = *value;
        } else if (option == "--db-replica") {
            if (value->empty()) {
                error = "--db-replica needs a URI";
                return false;
            }
            config.replicaUris.push_back(*value);
        } else if (option == "--port") {
            auto port = number(65535, 0);
            if (!port) {
                return false;
            }
            config.http.port = static_cast<int>(*port);
        } else if (option == "--max-connections") {
            auto n = number(100000, 1);
            if (!n) {
                return false;
            }
            config.http.maxConnections = static_cast<unsigned>(*n);
        } else if (option == "--max-per-address") {
            auto n = number(100000, 1);
            if (!n) {
                return false;
            }
            config.http.maxConnectionsPerAddress = static_cast<unsigned>(*n);
        } else if (option == "--timeout") {
            auto n = number(86400, 1);
            if (!n) {
                return false;
            }
            config.http.idleTimeoutSeconds = static_cast<unsigned>(*n);
        } else if (option == "--max-files") {
            auto n = number(10000000, 0);
            if (!n) {
                return false;
            }
            config.limits.maxFilesPerUser = *n;
        } else if (option == "--tls-cert" || option == "--tls-key") {
            if (value->empty()) {
                error = option + " needs a file";
                return false;
            }
            (option == "--tls-cert" ? config.http.tlsCertificateFile : config.http.tlsKeyFile) =
                *value;
        } else if (option == "--trusted-proxy" || option == "--admin-from") {
            auto range = AddressRange::Parse(*value);
            if (!range) {
                error = "bad value for " + option + ": " + *value;
                return false;
            }
            auto& ranges =
                option == "--admin-from" ? config.http.adminFrom : config.http.trustedProxies;
            if (option == "--admin-from" && !adminFromGiven) {
                ranges.clear();
                adminFromGiven = true;
            }
            ranges.push_back(*range);
        }
    }
    if (config.http.tlsCertificateFile.empty() != config.http.tlsKeyFile.empty()) {
        error = config.http.tlsKeyFile.empty() ? "--tls-cert needs --tls-key as well"
                                               : "--tls-key needs --tls-cert as well";
        return false;
    }
    return true;
}

}  // namespace brindle::server
