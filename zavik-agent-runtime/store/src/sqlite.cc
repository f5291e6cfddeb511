#include "zavik/runtime/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

namespace zavik::runtime::sqlite {
namespace {

Error engine_error_of(sqlite3* db, int code) {
  Error e;
  e.kind = Error::Kind::Engine;
  e.code = code;
  // The connection's message describes the most recent failure; fall back to the code's text
  // when there is no connection (a failed allocation at open).
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Only `Db::guard_file` installs a commit hook, and it refuses for one reason only.
  if (code == SQLITE_CONSTRAINT_COMMITHOOK) e.message = std::string(kFileReplacedMessage);
  return e;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// A fixed text that compiled to nothing is a programming error.
std::expected<sqlite3_stmt*, Error> compile(sqlite3* handle, std::string_view sql, unsigned flags) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(engine_error_of(nullptr, SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(engine_error_of(handle, sqlite3_extended_errcode(handle)));
  }
  if (stmt == nullptr) {
    // Only white space or a comment: nothing to run is a programming error in fixed SQL.
    return std::unexpected(engine_error_of(nullptr, SQLITE_MISUSE));
  }
  return stmt;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;  // null once the connection has closed
  bool out = false;              // handed out to a Statement
};

// The statements a connection keeps, by SQL text. Shared with the statements handed out, so that
// one destroyed after its connection finds the cache still there (and finalizes itself).
struct StatementCache {
  // The code's fixed texts number a few dozen; beyond this a text's statement is not kept.
  static constexpr std::size_t kMaxKept = 256;

  sqlite3* handle = nullptr;  // null once the connection has closed
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> kept;

  static std::expected<Statement, Error> acquire(const std::shared_ptr<StatementCache>& self, std::string_view sql) {
    StatementCache& cache = *self;
    auto it = cache.kept.find(sql);
    if (it != cache.kept.end() && !it->second.out && it->second.stmt != nullptr) {
      it->second.out = true;
      return Statement(it->second.stmt, self, &it->second);
    }
    if (it == cache.kept.end() && cache.kept.size() < kMaxKept) {
      auto stmt = compile(cache.handle, sql, SQLITE_PREPARE_PERSISTENT);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      CachedStatement& entry = cache.kept.emplace(std::string(sql), CachedStatement{*stmt, true}).first->second;
      return Statement(*stmt, self, &entry);
    }
    auto stmt = compile(cache.handle, sql, 0);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return Statement(*stmt, nullptr, nullptr);
  }

  // Runs a fixed statement that returns no rows (transaction control), with the error as the
  // connection reports it.
  static std::expected<void, Error> run(const std::shared_ptr<StatementCache>& self, std::string_view sql) {
    auto stmt = acquire(self, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(engine_error_of(self->handle, sqlite3_extended_errcode(self->handle)));
      if (!*more) return {};
    }
  }

  // Before the connection closes: every statement not out is finalized now, the others when
  // their Statement lets them go.
  void close() {
    for (auto& [sql, entry] : kept) {
      if (!entry.out && entry.stmt != nullptr) {
        sqlite3_finalize(entry.stmt);
        entry.stmt = nullptr;
      }
    }
    handle = nullptr;
  }
};

}  // namespace detail

Error Error::no_rows() {
  Error e;
  e.kind = Kind::NoRows;
  e.message = "query returned no rows";
  return e;
}

Error Error::column_type(int column, std::string_view expected) {
  Error e;
  e.kind = Kind::ColumnType;
  e.message = "invalid column type at index " + std::to_string(column) + ": expected ";
  e.message += expected;
  return e;
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache,
                     detail::CachedStatement* entry)
    : stmt_(stmt), cache_(std::move(cache)), entry_(entry) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
    cache_ = std::move(other.cache_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  detail::CachedStatement* entry = std::exchange(entry_, nullptr);
  if (stmt != nullptr) {
    if (entry != nullptr && cache_->handle != nullptr) {
      // Reset also ends any read the statement had open, as finalizing would; its result was
      // already reported by step.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      entry->out = false;
    } else {
      sqlite3_finalize(stmt);
      if (entry != nullptr) entry->stmt = nullptr;
    }
  }
  cache_.reset();
  bind_error_.reset();
}

Error Statement::engine_error(int code) const { return engine_error_of(sqlite3_db_handle(stmt_), code); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (!bind_error_) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) bind_error_ = engine_error(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  if (!bind_error_) {
    int rc = value.size() > static_cast<std::size_t>(INT_MAX)
                 ? SQLITE_TOOBIG
                 : sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) bind_error_ = engine_error(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (!bind_error_) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) bind_error_ = engine_error(rc);
  }
  return *this;
}

std::expected<bool, Error> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(rc));
}

std::expected<std::int64_t, Error> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

std::expected<void, Error> Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error::no_rows());
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  bind_error_.reset();
}

std::expected<std::string, Error> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(Error::column_type(
        column, std::string("text, found ") + type_name(sqlite3_column_type(stmt_, column))));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, Error> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, Error> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(Error::column_type(
        column, std::string("integer, found ") + type_name(sqlite3_column_type(stmt_, column))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- Db ----

namespace detail {

// What the commit hook compares the path against. Touched only by the connection's own thread.
struct FileGuard {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool refused = false;  // once refused, always refused

  // A SQLite database file starts with a 100-byte header.
  static constexpr off_t kHeaderBytes = 100;

  static int before_commit(void* self) {
    auto* guard = static_cast<FileGuard*>(self);
    if (guard->refused) return 1;
    struct stat now {};
    if (::stat(guard->path.c_str(), &now) != 0 || now.st_dev != guard->device || now.st_ino != guard->inode ||
        now.st_size < kHeaderBytes) {
      guard->refused = true;
      return 1;
    }
    return 0;
  }
};

}  // namespace detail

std::expected<Db, Error> Db::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // From here the handle, when not null, is owned by `db` and closed on every return.
  Db db(handle);
  if (rc != SQLITE_OK) {
    int code = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
    return std::unexpected(engine_error_of(handle, code));
  }
  sqlite3_extended_result_codes(handle, 1);
  rc = sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(engine_error_of(handle, rc));
  return db;
}

Db::Db(sqlite3* handle) : handle_(handle) {
  if (handle_ != nullptr) {
    cache_ = std::make_shared<detail::StatementCache>();
    cache_->handle = handle_;
  }
}

Db::Db(Db&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)), guard_(std::move(other.guard_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  // A statement still out keeps the connection open until it is finalized; it must not commit
  // through a hook whose state is gone.
  if (handle_ != nullptr && guard_) sqlite3_commit_hook(handle_, nullptr, nullptr);
  if (handle_ != nullptr) sqlite3_close_v2(std::exchange(handle_, nullptr));
  guard_.reset();
}

std::expected<void, Error> Db::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the batch texts are short fixed SQL.
  std::string text(sql);
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(engine_error_of(handle_, sqlite3_extended_errcode(handle_)));
  return {};
}

std::expected<void, Error> Db::execute_schema_batch(std::string_view sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto r = execute_batch(sql);
    if (r || (r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<Statement, Error> Db::prepare(std::string_view sql) {
  if (!cache_) {
    // Not open: SQLite refuses it as it always has.
    auto stmt = compile(handle_, sql, 0);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return Statement(*stmt, nullptr, nullptr);
  }
  return detail::StatementCache::acquire(cache_, sql);
}

bool Db::in_transaction() const { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

std::expected<void, Error> Db::guard_file(const std::filesystem::path& path) {
  if (handle_ == nullptr) return std::unexpected(engine_error_of(nullptr, SQLITE_MISUSE));
  struct stat opened {};
  if (::stat(path.c_str(), &opened) != 0) return std::unexpected(engine_error_of(nullptr, SQLITE_CANTOPEN));
  auto guard = std::make_shared<detail::FileGuard>();
  guard->path = path.string();
  guard->device = opened.st_dev;
  guard->inode = opened.st_ino;
  sqlite3_commit_hook(handle_, &detail::FileGuard::before_commit, guard.get());
  guard_ = std::move(guard);
  return {};
}

// ---- Transaction ----

std::expected<Transaction, Error> Transaction::begin_immediate(Db& db) {
  // A connection that is not open fails here, as it always has.
  auto r = db.cache_ ? detail::StatementCache::run(db.cache_, "BEGIN IMMEDIATE") : db.execute_batch("BEGIN IMMEDIATE");
  if (!r) {
    // A failed BEGIN can in principle leave a transaction open; never leave it behind.
    if (db.in_transaction()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(r.error()));
  }
  return Transaction(db.handle(), db.cache_);
}

Transaction::~Transaction() { rollback_if_active(); }

std::expected<void, Error> Transaction::commit() {
  sqlite3* handle = handle_;
  if (handle == nullptr) return std::unexpected(engine_error_of(nullptr, SQLITE_MISUSE));
  auto done = detail::StatementCache::run(cache_, "COMMIT");
  if (!done) {
    rollback_if_active();
    return std::unexpected(std::move(done.error()));
  }
  handle_ = nullptr;
  return {};
}

void Transaction::rollback_if_active() {
  sqlite3* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr && sqlite3_get_autocommit(handle) == 0) {
    // The first error is what the caller reports; a failed ROLLBACK adds nothing to it.
    (void)detail::StatementCache::run(cache_, "ROLLBACK");
  }
}

}  // namespace zavik::runtime::sqlite
