// The PostgreSQL store on throwaway clusters: the shared behaviour, then what
// only a database server brings: schema versions, encodings, outages,
// several nodes and read replicas.
#include "server/store/postgres/postgres_store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "server/events/event_dispatcher.h"
#include "server/server_test_support.h"
#include "server/store/postgres/pg_connection.h"
#include "server/store/store_factory.h"
#include "server/store_contract.h"
#include "support/child_process.h"
#include "support/postgres_cluster.h"

namespace brindle::server {
namespace {

using brindle::test::PostgresCluster;
using brindle::test::ReadWholeFile;
using brindle::test::TempDir;
using brindle::test::WaitFor;
using test::StoreContract;
using Clock = std::chrono::steady_clock;

constexpr char kDatabase[] = "directory";

class PostgresBackend : public test::StoreBackend {
  public:
    static std::unique_ptr<PostgresBackend> Create(const std::filesystem::path& folder,
                                                   std::string& error) {
        if (PostgresCluster::BinaryFolder().empty()) {
            error = "skip: PostgreSQL is not installed";
            return nullptr;
        }
        auto cluster = PostgresCluster::Create(folder / "pg", error);
        if (!cluster) {
            return nullptr;
        }
        std::string uri = cluster->CreateDatabase(kDatabase);
        if (uri.empty()) {
            error = "cannot create the database: " + cluster->logText();
            return nullptr;
        }
        return std::unique_ptr<PostgresBackend>(new PostgresBackend(std::move(cluster), uri));
    }
    std::unique_ptr<DirectoryStore> Open(std::string& error) override {
        return PostgresStore::Open(uri_, {}, error);
    }
    long long StoredFileCount() override { return Count("SELECT count(*) FROM files"); }
    std::string CheckIntegrity() override {
        long long orphans = Count(
            "SELECT count(*) FROM files AS f LEFT JOIN users AS u ON u.id = f.user_id"
            " WHERE u.id IS NULL");
        return orphans == 0 ? "ok" : std::to_string(orphans) + " files without a user";
    }
    long long Count(const std::string& sql) {
        std::vector<std::string> rows;
        return cluster_->Query(kDatabase, sql, &rows) && rows.size() == 1 ? std::stoll(rows[0])
                                                                          : -1;
    }
    PostgresCluster& cluster() { return *cluster_; }
    const std::string& uri() const { return uri_; }

  private:
    PostgresBackend(std::unique_ptr<PostgresCluster> cluster, std::string uri)
        : cluster_(std::move(cluster)), uri_(std::move(uri)) {}
    std::unique_ptr<PostgresCluster> cluster_;
    std::string uri_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(test::StoreKind{
                             "Postgres",
                             [](const std::filesystem::path& folder,
                                std::string& error) -> std::unique_ptr<test::StoreBackend> {
                                 return PostgresBackend::Create(folder, error);
                             }}),
                         test::StoreKindName);

// A store's log lines; the sink may outlive the test's locals.
struct LogLines {
    struct State {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    LogSink sink() const {
        return [state = state](const std::string& line) {
            std::lock_guard<std::mutex> hold(state->lock);
            state->lines.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(state->lock);
        return state->lines;
    }
};

class PostgresStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        backend_ = PostgresBackend::Create(dir_.path(), error);
        if (!backend_ && error.rfind("skip:", 0) == 0) {
            GTEST_SKIP() << error;
        }
        ASSERT_TRUE(backend_) << error;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : log_.lines()) {
                std::fprintf(stderr, "store log: %s\n", line.c_str());
            }
        }
    }
    std::unique_ptr<PostgresStore> Open(const std::string& uri,
                                        const std::vector<std::string>& replicas = {}) {
        std::string error;
        auto store = PostgresStore::Open(uri, replicas, error, {.log = log_.sink()});
        EXPECT_TRUE(store) << error;
        return store;
    }
    PostgresCluster& cluster() { return backend_->cluster(); }
    // The database's URI with a password, which trust authentication ignores.
    std::string UriWithPassword(const std::string& password) {
        return "postgresql://postgres:" + password + "@/" + kDatabase +
               "?host=" + cluster().socketFolder().string() +
               "&port=" + std::to_string(cluster().port());
    }
    static StoreStatus Publish(DirectoryStore& store, const std::string& user,
                               const std::vector<PublishedFile>& files) {
        return store.Register({user, "h-" + user, "DSL", "10.0.0.1", files});
    }
    static std::vector<std::string> Names(DirectoryStore& store, std::string_view query,
                                          StoreStatus expected = StoreStatus::Ok) {
        std::vector<SearchHit> hits;
        EXPECT_EQ(store.Search({query, "", "nobody", 100, false}, hits), expected);
        std::vector<std::string> names;
        for (const auto& hit : hits) {
            names.push_back(hit.userName + ":" + hit.fileName);
        }
        return names;
    }

    TempDir dir_;
    LogLines log_;
    std::unique_ptr<PostgresBackend> backend_;
};

using List = std::vector<std::string>;

TEST_F(PostgresStoreTest, SchemaIsCreatedOnceUpgradedAndOnlyAKnownOneOnSqlAsciiIsUsed) {
    // Two nodes starting together: one creates the schema, the other finds it.
    std::unique_ptr<PostgresStore> first, second;
    std::thread other([&] { first = Open(backend_->uri()); });
    second = Open(backend_->uri());
    other.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(backend_->Count("SELECT version FROM brindlenet_schema"), 2);
    EXPECT_EQ(backend_->Count("SELECT count(*) FROM pg_indexes WHERE indexname = 'files_by_name'"),
              1);

    // A database of the first version, with a user in it, is brought up to date.
    ASSERT_EQ(Publish(*first, "ann", {{"one.mp3", 1}}), StoreStatus::Ok);
    first.reset();
    second.reset();
    ASSERT_TRUE(cluster().Query(kDatabase, "DROP TABLE search_generation"));
    ASSERT_TRUE(cluster().Query(kDatabase, "DROP INDEX files_by_type"));
    ASSERT_TRUE(cluster().Query(kDatabase, "UPDATE brindlenet_schema SET version = 1"));
    auto upgraded = Open(backend_->uri());
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(backend_->Count("SELECT version FROM brindlenet_schema"), 2);
    EXPECT_EQ(Names(*upgraded, "one"), List{"ann:one.mp3"});
    EXPECT_EQ(backend_->Count("SELECT count(*) FROM pg_indexes WHERE indexname = 'files_by_type'"),
              1);
    upgraded.reset();

    ASSERT_TRUE(cluster().Query(kDatabase, "UPDATE brindlenet_schema SET version = 3"));
    std::string error;
    EXPECT_FALSE(PostgresStore::Open(backend_->uri(), {}, error));
    EXPECT_NE(error.find("newer server (schema version 3"), std::string::npos) << error;

    std::string unicode = cluster().CreateDatabase("unicode", "UTF8");
    ASSERT_FALSE(unicode.empty());
    EXPECT_FALSE(PostgresStore::Open(unicode, {}, error));
    EXPECT_NE(error.find("encoding UTF8"), std::string::npos) << error;
    EXPECT_NE(error.find("createdb -E SQL_ASCII -l C -T template0 NAME"), std::string::npos);
}

TEST_F(PostgresStoreTest, TwoStoresOnOneDatabaseSeeEachOthersWrites) {
    auto a = Open(backend_->uri());
    auto b = Open(backend_->uri());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Publish(*a, "ann", {{"one.mp3", 1}}), StoreStatus::Ok);
    EXPECT_EQ(Names(*b, "one"), List{"ann:one.mp3"});
    ASSERT_EQ(Publish(*b, "ann", {{"one.mp3", 1}, {"two.mp3", 2}}), StoreStatus::Ok);
    EXPECT_EQ(Names(*a, "mp3"), (List{"ann:one.mp3", "ann:two.mp3"}));
    EXPECT_EQ(b->LogOut("ann", "h-ann"), StoreStatus::Ok);
    UserRecord user;
    ASSERT_EQ(a->FindUser("ann", user, ReadFreshness::MayLag), StoreStatus::Ok);
    EXPECT_FALSE(user.loggedIn);
    EXPECT_EQ(Names(*a, "mp3"), List{});
}

// Nodes keep the answers of searches; a write on any node makes them read again.
TEST_F(PostgresStoreTest, KeptSearchAnswersFollowEveryNodesWritesAndLeaveOutTheAsker) {
    auto a = Open(backend_->uri());
    auto b = Open(backend_->uri());
    ASSERT_TRUE(a && b);
    auto search = [&](std::string_view query, std::string_view asker, int limit) {
        std::vector<SearchHit> hits;
        EXPECT_EQ(b->Search({query, "", asker, limit, false}, hits), StoreStatus::Ok);
        std::vector<std::string> names;
        for (const auto& hit : hits) {
            names.push_back(hit.userName + ":" + hit.fileName);
        }
        return names;
    };
    ASSERT_EQ(Publish(*a, "ann", {{"one.mp3", 1}}), StoreStatus::Ok);
    EXPECT_EQ(search("one", "nobody", 100), List{"ann:one.mp3"});
    EXPECT_EQ(search("ONE", "nobody", 100), List{"ann:one.mp3"});
    EXPECT_GE(b->Statistics().searchesFromMemory, 1);
    ASSERT_EQ(Publish(*a, "bob", {{"one.ogg", 2}}), StoreStatus::Ok);
    EXPECT_EQ(search("one", "nobody", 100), (List{"ann:one.mp3", "bob:one.ogg"}));
    EXPECT_EQ(search("one", "bob", 100), List{"ann:one.mp3"});
    EXPECT_EQ(a->LogOut("ann", "h-ann"), StoreStatus::Ok);
    EXPECT_EQ(search("one", "nobody", 100), List{"bob:one.ogg"});

    // An asker holding all of the first matches still gets the others' files.
    std::vector<std::string> names;
    std::vector<PublishedFile> many;
    for (int i = 0; i < 40; ++i) {
        names.push_back("x-" + std::to_string(i) + ".mp3");
    }
    for (const std::string& name : names) {
        many.push_back({name, 1});
    }
    ASSERT_EQ(Publish(*a, "carl", many), StoreStatus::Ok);
    ASSERT_EQ(Publish(*a, "dave", {{"x-dave.mp3", 1}}), StoreStatus::Ok);
    EXPECT_EQ(search("x-", "nobody", 2), (List{"carl:x-0.mp3", "carl:x-1.mp3"}));
    EXPECT_EQ(search("x-", "carl", 2), List{"dave:x-dave.mp3"});
    EXPECT_EQ(search("x-", "nobody", 100).size(), 41U);
    EXPECT_EQ(search("x-", "dave", 50).size(), 40U);
}

TEST_F(PostgresStoreTest, FirstRegistrationOfOneHundredThousandFiles) {
    auto store = Open(backend_->uri());
    ASSERT_TRUE(store);
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i) {
        names.push_back("Artist " + std::to_string(i % 997) + "\\Album " + std::to_string(i) +
                        "\\Track " + std::to_string(i % 13) + ".mp3");
    }
    std::vector<PublishedFile> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        files.push_back({names[i], static_cast<std::int64_t>(4000000 + i)});
    }
    // How long it takes is the registration benchmark's business.
    ASSERT_EQ(Publish(*store, "ann", files), StoreStatus::Ok);
    files.resize(50000);  // half of the list again: nothing new to write
    ASSERT_EQ(Publish(*store, "ann", files), StoreStatus::Ok);
    EXPECT_EQ(backend_->StoredFileCount(), 50000);
    EXPECT_EQ(Names(*store, "album 49999\\"), List{"ann:" + names[49999]});
}

// A request waits a bounded time for one of the endpoint's connections.
TEST_F(PostgresStoreTest, BusyConnectionsMakeOthersWaitThenGiveUp) {
    std::string error;
    auto store = PostgresStore::Open(backend_->uri(), {}, error,
                                     {.maxConnections = 1,
                                      .log = log_.sink(),
                                      .maxWaitForConnection = std::chrono::milliseconds(300)});
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(Publish(*store, "ann", {}), StoreStatus::Ok);
    // Another connection holds ann's row, so her next registration holds the
    // store's only connection until that one commits.
    auto other = PgConnection::Connect(backend_->uri(), false, error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(other->Run("BEGIN"));
    ASSERT_TRUE(other->Run("SELECT 1 FROM users WHERE name = 'ann' FOR UPDATE"));
    StoreStatus blocked = StoreStatus::Failed;
    std::thread registration([&] { blocked = Publish(*store, "ann", {{"a.mp3", 1}}); });
    ASSERT_TRUE(WaitFor(
        [&] { return backend_->Count("SELECT count(*) FROM pg_locks WHERE NOT granted") > 0; }));
    UserRecord user;
    EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Unavailable);
    ASSERT_TRUE(other->Run("COMMIT"));
    registration.join();
    EXPECT_EQ(blocked, StoreStatus::Ok);
    EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Ok);
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_NE(log_.lines()[0].find("all 1 connections stayed busy"), std::string::npos);
}

// LIKE's wildcards in a query or a file-type glob are plain bytes: '_' matches
// only '_', not any one byte, and '%' only '%'.
TEST_F(PostgresStoreTest, UnderscoreAndPercentMatchOnlyThemselves) {
    auto store = Open(backend_->uri());
    ASSERT_TRUE(store);
    ASSERT_EQ(
        Publish(*store, "ann", {{"100%_off.mp3", 1}, {"100%xoff.mp3", 2}, {"100x_off.mp3", 3}}),
        StoreStatus::Ok);
    EXPECT_EQ(Names(*store, "%_"), List{"ann:100%_off.mp3"});
    EXPECT_EQ(Names(*store, "0%_off"), List{"ann:100%_off.mp3"});
    std::vector<SearchHit> hits;
    ASSERT_EQ(store->Search({"", "100%_*", "nobody", 100, false}, hits), StoreStatus::Ok);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].fileName, "100%_off.mp3");
}

// A connection that broke while handed out frees its place when it comes
// back, so the next caller connects at once instead of waiting for it.
TEST_F(PostgresStoreTest, ABrokenConnectionHandedBackFreesItsPlace) {
    PgPool::Settings settings;
    settings.uri = backend_->uri();
    settings.maxConnections = 1;
    settings.maxWait = std::chrono::seconds(5);
    PgPool pool(settings);
    PgPool::Acquired first = pool.Acquire();
    ASSERT_TRUE(first.connection) << first.error;
    ::shutdown(PQsocket(first.connection->get()), SHUT_RDWR);
    EXPECT_FALSE(first.connection->Run("SELECT 1"));
    EXPECT_EQ(first.connection->failure(), PgFailure::Connection);
    pool.Release(std::move(first.connection));

    const auto start = Clock::now();
    PgPool::Acquired next = pool.Acquire();
    ASSERT_TRUE(next.connection) << next.error;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(next.connection->Run("SELECT 1")) << next.connection->error();
}

// A connection keeps its prepared statements; one whose server forgot them
// prepares them again, and a store whose connections were ended by the server
// prepares them on the new ones it makes.
TEST_F(PostgresStoreTest, PreparedStatementsArePreparedAgainWhenForgotten) {
    std::string error;
    auto connection = PgConnection::Connect(backend_->uri(), false, error);
    ASSERT_TRUE(connection) << error;
    constexpr char kNext[] = "SELECT $1::int + 1";
    for (const char* forget : {"", "DEALLOCATE ALL", "DISCARD ALL"}) {
        SCOPED_TRACE(forget);
        if (*forget != '\0') {
            ASSERT_TRUE(connection->Run(forget)) << connection->error();
        }
        for (const char* value : {"1", "41"}) {
            PgResult row = connection->ExecPrepared(kNext, {value});
            ASSERT_TRUE(row) << connection->error();
            EXPECT_EQ(std::stoi(PQgetvalue(row.get(), 0, 0)), std::stoi(value) + 1);
        }
        // The same, prepared and sent with its transaction at once.
        if (*forget != '\0') {
            ASSERT_TRUE(connection->Run(forget)) << connection->error();
        }
        const char* const generic[] = {"SET LOCAL plan_cache_mode = force_generic_plan"};
        for (const char* value : {"2", "9"}) {
            PgResult row = connection->ExecAlone(generic, kNext, {value}, true);
            ASSERT_TRUE(row) << connection->error();
            EXPECT_EQ(std::stoi(PQgetvalue(row.get(), 0, 0)), std::stoi(value) + 1);
        }
        PgResult plans = connection->Exec(
            "SELECT generic_plans FROM pg_prepared_statements WHERE statement = $1", {kNext});
        ASSERT_TRUE(plans) << connection->error();
        ASSERT_EQ(PQntuples(plans.get()), 1);
        EXPECT_GE(std::stoi(PQgetvalue(plans.get(), 0, 0)), 2);  // planned once, kept
    }

    auto store = Open(backend_->uri());
    ASSERT_TRUE(store);
    ASSERT_EQ(Publish(*store, "ann", {}), StoreStatus::Ok);
    UserRecord user;
    ASSERT_EQ(store->FindUser("ann", user), StoreStatus::Ok);
    ASSERT_TRUE(cluster().Query(kDatabase,
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Ok);
    EXPECT_EQ(store->LogOut("ann", "h-ann"), StoreStatus::Ok);
    EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Ok);
    EXPECT_FALSE(user.loggedIn);
}

// A statement sent with its transaction at once: its rows once committed; a
// failure rolls the transaction back and leaves the connection fit for reuse.
TEST_F(PostgresStoreTest, StatementAloneInATransactionCommitsOrRollsBack) {
    std::string error;
    auto connection = PgConnection::Connect(backend_->uri(), false, error);
    ASSERT_TRUE(connection) << error;
    const char* const setup[] = {"SET LOCAL enable_seqscan = off"};
    PgResult row =
        connection->ExecAlone(setup, "SELECT current_setting('enable_seqscan'), $1::int", {"7"});
    ASSERT_TRUE(row) << connection->error();
    EXPECT_STREQ(PQgetvalue(row.get(), 0, 0), "off");
    EXPECT_STREQ(PQgetvalue(row.get(), 0, 1), "7");
    EXPECT_TRUE(connection->Reusable());

    EXPECT_FALSE(connection->ExecAlone(setup, "SELECT 1 / $1::int", {"0"}));
    EXPECT_EQ(connection->failure(), PgFailure::Statement);
    EXPECT_NE(connection->error().find("division by zero"), std::string::npos)
        << connection->error();
    EXPECT_TRUE(connection->Reusable());
    row = connection->Exec("SELECT current_setting('enable_seqscan')");
    ASSERT_TRUE(row) << connection->error();
    EXPECT_STREQ(PQgetvalue(row.get(), 0, 0), "on");
}

// Long work never takes the connections kept for short statements.
TEST_F(PostgresStoreTest, LongWorkLeavesTheReserveToShortStatements) {
    PgPool::Settings settings;
    settings.uri = backend_->uri();
    settings.maxConnections = 3;
    settings.reservedForShortWork = 1;
    settings.maxWait = std::chrono::milliseconds(200);
    PgPool pool(settings);
    std::vector<std::unique_ptr<PgConnection>> held;
    for (int i = 0; i < 2; ++i) {
        PgPool::Acquired acquired = pool.Acquire(true);
        ASSERT_TRUE(acquired.connection) << acquired.error;
        held.push_back(std::move(acquired.connection));
    }
    PgPool::Acquired refused = pool.Acquire(true);
    EXPECT_FALSE(refused.connection);
    EXPECT_TRUE(refused.timedOut);
    PgPool::Acquired shortWork = pool.Acquire(false);
    ASSERT_TRUE(shortWork.connection) << shortWork.error;
    pool.Release(std::move(shortWork.connection));
    // The idle reserve connection is still not long work's to take.
    EXPECT_FALSE(pool.Acquire(true).connection);
    pool.Release(std::move(held.back()), true);
    held.pop_back();
    PgPool::Acquired again = pool.Acquire(true);
    EXPECT_TRUE(again.connection) << again.error;
    pool.Release(std::move(again.connection), true);
    for (auto& connection : held) {
        pool.Release(std::move(connection), true);
    }
}

// The database raises a failure once, on the first change to a user. What the
// store does shows how the failure was sorted: a serialization failure or a
// deadlock runs the work again on the same connection, a lost connection
// (SQLSTATE class 08) runs it again on a new one, and any other failure fails
// the request at once.
TEST_F(PostgresStoreTest, FailuresAreSortedBySqlState) {
    struct Case {
        const char* state;
        StoreStatus status;
        long long runs;        // times the statement ran
        long long reconnects;  // new connections after a lost one
    };
    const Case cases[] = {
        {"40001", StoreStatus::Ok, 2, 0},     {"40P01", StoreStatus::Ok, 2, 0},
        {"08006", StoreStatus::Ok, 2, 1},     {"08000", StoreStatus::Ok, 2, 1},
        {"22012", StoreStatus::Failed, 1, 0}, {"23505", StoreStatus::Failed, 1, 0}};
    {
        auto store = Open(backend_->uri());
        ASSERT_TRUE(store);
        ASSERT_EQ(Publish(*store, "ann", {}), StoreStatus::Ok);
    }
    std::string error;
    ASSERT_TRUE(cluster().Query(
        kDatabase,
        "CREATE SEQUENCE raised; CREATE TABLE raised_state(state text);"
        " CREATE FUNCTION raise_once() RETURNS trigger LANGUAGE plpgsql AS $$"
        " BEGIN IF nextval('raised') = 1 THEN RAISE EXCEPTION 'raised once'"
        " USING ERRCODE = (SELECT state FROM raised_state); END IF; RETURN NEW; END $$;"
        " CREATE TRIGGER raise_once BEFORE UPDATE ON users"
        " FOR EACH ROW EXECUTE FUNCTION raise_once()",
        nullptr, &error))
        << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(cluster().Query(kDatabase,
                                    "ALTER SEQUENCE raised RESTART; DELETE FROM raised_state;"
                                    " INSERT INTO raised_state VALUES('" +
                                        std::string(c.state) + "')"));
        auto store = Open(backend_->uri());
        ASSERT_TRUE(store);
        EXPECT_EQ(store->LogOut("ann", "h-ann"), c.status);
        EXPECT_EQ(backend_->Count("SELECT last_value FROM raised"), c.runs);
        EXPECT_EQ(store->Statistics().reconnects, c.reconnects);
    }
}

// Stopped the "fast" way (clients told) or the "immediate" way (like a crash).
class PostgresOutageTest : public PostgresStoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PostgresOutageTest, UnavailableWhileTheDatabaseIsDownAndBackWithoutRestart) {
    // Passwords in the URI must never reach the log.
    auto store = Open(UriWithPassword("sekrit1") + "&password=sekrit2");
    ASSERT_TRUE(store);
    ASSERT_EQ(Publish(*store, "ann", {{"song.mp3", 1}}), StoreStatus::Ok);
    ASSERT_TRUE(cluster().Stop(GetParam()));
    auto outage = Clock::now();
    // Clients are told to try again later.
    PasswordHasher hasher(PasswordHasher::Minimum());
    EventDispatcher dispatcher(*store, hasher, {});
    for (const char* body : {"event=onSearch&qs=song", "event=onLookupUserIP&userName=ann"}) {
        EventReply reply = dispatcher.Handle({body, "10.0.0.1"});
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "UNAVAILABLE\n");
    }

    std::vector<PublishedFile> files{{"other.mp3", 2}};
    UserRecord user;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Unavailable);
        EXPECT_EQ(store->FindUser("ann", user, ReadFreshness::MayLag), StoreStatus::Unavailable);
        EXPECT_EQ(Publish(*store, "ann", files), StoreStatus::Unavailable);
        EXPECT_EQ(store->LogOut("ann", "h-ann"), StoreStatus::Unavailable);
        EXPECT_EQ(Names(*store, "song", StoreStatus::Unavailable), List{});
        EXPECT_FALSE(store->Reachable());
        EXPECT_EQ(store->Statistics().usersLoggedIn, -1);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    // One line at once, then at most one a second telling how many were left out.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - outage);
    EXPECT_GE(log_.lines().size(), 1u);
    EXPECT_LE(log_.lines().size(), 1u + seconds.count());
    ASSERT_TRUE(WaitFor([&] { return !store->Reachable() && log_.lines().size() >= 2; }));
    EXPECT_NE(log_.lines()[1].find("more database failures not logged"), std::string::npos)
        << log_.lines()[1];

    ASSERT_TRUE(cluster().Start());
    ASSERT_TRUE(WaitFor([&] { return store->Reachable(); }));
    EXPECT_EQ(Publish(*store, "ann", files), StoreStatus::Ok);
    EXPECT_EQ(Names(*store, "mp3"), List{"ann:other.mp3"});
    StoreStatistics statistics = store->Statistics();
    EXPECT_EQ(statistics.filesPublished, 1);
    EXPECT_GE(statistics.reconnects, 1);
    EXPECT_GE(statistics.databaseErrors, 2);
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
        EXPECT_EQ(line.rfind("database postgresql://postgres:***@/", 0), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(StopModes, PostgresOutageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Immediate" : "Fast"; });

TEST_F(PostgresStoreTest, ReplicaServesSearchesAndLaggingLookups) {
    std::string error;
    auto replica = cluster().CreateReplica(dir_.path() / "replica", error, 5433);
    ASSERT_TRUE(replica) << error;
    auto store = Open(backend_->uri(), {replica->Uri(kDatabase)});
    ASSERT_TRUE(store);
    ASSERT_EQ(Publish(*store, "ann", {{"song.mp3", 1}}), StoreStatus::Ok);
    // Through the replica once it has caught up (and from the primary until then).
    ASSERT_TRUE(WaitFor([&] {
        return Names(*store, "song") == List{"ann:song.mp3"} &&
               replica->Query(kDatabase, "SELECT 1 FROM files");
    }));
    std::vector<std::string> rows;
    ASSERT_TRUE(replica->Query(kDatabase,
                               "SELECT count(*) FROM pg_stat_activity"
                               " WHERE application_name = 'brindlenet-directory'",
                               &rows));
    EXPECT_NE(rows, List{"0"});

    // With the primary gone, the replica still answers what may lag.
    ASSERT_TRUE(cluster().Stop());
    UserRecord user;
    EXPECT_EQ(Names(*store, "song"), List{"ann:song.mp3"});
    EXPECT_EQ(store->FindUser("ann", user, ReadFreshness::MayLag), StoreStatus::Ok);
    EXPECT_EQ(store->FindUser("ann", user), StoreStatus::Unavailable);
    EXPECT_EQ(Publish(*store, "bob", {}), StoreStatus::Unavailable);

    // With the replica gone, the primary answers everything.
    ASSERT_TRUE(cluster().Start());
    ASSERT_TRUE(replica->Stop());
    ASSERT_TRUE(WaitFor([&] {
        return Publish(*store, "bob", {{"tune.mp3", 2}}) == StoreStatus::Ok;
    }));
    EXPECT_EQ(Names(*store, "mp3"), (List{"ann:song.mp3", "bob:tune.mp3"}));
    EXPECT_EQ(store->FindUser("bob", user, ReadFreshness::MayLag), StoreStatus::Ok);
}

// The program itself on a PostgreSQL URI with a replica: it serves, and its
// log shows the database without the password.
TEST_F(PostgresStoreTest, ServerProgramTakesAUriAndReplicas) {
    std::string uri = UriWithPassword("sekrit");
    brindle::test::ChildProcess::Options options;
    options.output = dir_.path() / "server.log";
    brindle::test::ChildProcess server({BRINDLENET_DIRECTORY_BINARY, "--port", "0", "--bind",
                                        "127.0.0.1", "--db", uri, "--db-replica", uri},
                                       options);
    ASSERT_TRUE(server.started());
    const std::string marker = "listening on 127.0.0.1 port ";
    int port = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::string text = ReadWholeFile(options.output);
        std::size_t at = text.find(marker);
        port = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
        return text.find('\n', at) != std::string::npos && port > 0;
    })) << ReadWholeFile(options.output);
    EXPECT_EQ(test::Post(port, test::RegistrationBody("ann", "pw", "", {{"x.mp3", 1}})).body,
              "OK\n");
    EXPECT_EQ(test::Post(port, "event=onSearch&qs=x.mp3&userName=bob").body,
              "1\nx.mp3\nann\n\n1\n127.0.0.1\n");
    std::string log = ReadWholeFile(options.output);
    EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
    EXPECT_NE(log.find("database postgresql://postgres:***@/directory?"), std::string::npos) << log;
    EXPECT_NE(log.find("with 1 read replica"), std::string::npos) << log;
}

TEST(PostgresRedaction, PasswordsNeverShow) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://ann:secret@db.example:5432/dir", "postgresql://ann:***@db.example:5432/dir"},
        {"postgres://ann@db/dir?password=secret&sslmode=require",
         "postgres://ann@db/dir?password=***&sslmode=require"},
        {"postgresql://ann:p%40ss?w@h/d?pass%77ord=x", "postgresql://ann:***@h/d?pass%77ord=***"},
        {"postgresql:///d?host=/run/pg&user=ann", "postgresql:///d?host=/run/pg&user=ann"},
        {"data/directory.db", "data/directory.db"},
    };
    for (const auto& [uri, shown] : cases) {
        EXPECT_EQ(DatabaseForLog(uri), shown);
    }
    EXPECT_EQ(RedactedUri("host=h password='a b' user=u"), "host=h password=*** user=u");
    std::string error;
    EXPECT_FALSE(PostgresStore::Open("postgresql://ann:sekrit@[::1/db", {}, error));
    EXPECT_NE(error.find("postgresql://ann:***@[::1/db"), std::string::npos) << error;
    EXPECT_EQ(error.find("sekrit"), std::string::npos) << error;
}

}  // namespace
}  // namespace brindle::server
