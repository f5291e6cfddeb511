// The thin SQLite layer under the session store: one connection (`Db`), prepared statements
// with positional bound parameters (`Statement`), and `BEGIN IMMEDIATE` transactions that roll
// back on every path that does not commit (`Transaction`). No SQL text is ever built from
// values; values reach SQLite only through bind calls.
//
// Every SQL text is fixed, so each connection keeps the statements it has prepared: a text is
// compiled once, and a `Statement` made from it goes back to the connection, reset and with its
// bindings cleared, when it is destroyed on whatever path. A text whose statement is still out
// (the same query open twice) gets a statement of its own, finalized when destroyed.
//
// Thread-safety: a `Db` is opened without SQLite's own per-connection mutex, so one `Db` and
// every `Statement` and `Transaction` made from it must be used by one thread at a time (the
// session store serialises them under its mutex). Distinct `Db` objects are independent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace zavik::runtime::sqlite {

namespace detail {
struct StatementCache;
struct CachedStatement;
struct FileGuard;
}  // namespace detail

// An error of the database layer: SQLite's own (with its extended result code and message) or
// one of this layer's row-reading errors.
struct Error {
  enum class Kind : std::uint8_t {
    Engine,      // SQLite reported a failure; `code` holds the extended result code
    NoRows,      // a single-row read found no row
    ColumnType,  // a column held a value of the wrong type (NULL in a text column, ...)
  };
  Kind kind = Kind::Engine;
  int code = 0;
  std::string message;

  static Error no_rows();
  static Error column_type(int column, std::string_view expected);
};

class Db;

// A prepared statement. Bind calls chain and remember the first failure, which the next
// `step`/`execute` returns, so a statement is never run with a parameter missing.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, std::nullptr_t);

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  std::expected<bool, Error> step();
  // Runs the statement to completion, ignoring any rows; returns the number of rows it changed.
  std::expected<std::int64_t, Error> execute();
  // Steps once and requires a row ("no rows" error otherwise).
  std::expected<void, Error> step_row();
  // Makes the statement ready to run again; bindings are kept until bound anew.
  void reset();

  // Reads of the current row. Text requires a TEXT value; optional text also accepts NULL;
  // integer requires an INTEGER value.
  std::expected<std::string, Error> text(int column) const;
  std::expected<std::optional<std::string>, Error> optional_text(int column) const;
  std::expected<std::int64_t, Error> integer(int column) const;
  bool is_null(int column) const;

 private:
  friend class Db;
  friend struct detail::StatementCache;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache, detail::CachedStatement* entry);
  Error engine_error(int code) const;
  // Hands the statement back to its connection's cache, or finalizes it.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bind_error_;
  std::shared_ptr<detail::StatementCache> cache_;  // null for a statement of its own
  detail::CachedStatement* entry_ = nullptr;
};

// The message of a commit refused because the connection's file no longer is the one at its path
// (see `Db::guard_file`).
inline constexpr std::string_view kFileReplacedMessage =
    "database file was replaced, removed or truncated while open; nothing more is written to it";

// How long a connection waits for another connection's lock before reporting SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// One connection to one database file.
class Db {
 public:
  // Opens read-write, creating the file when absent, with URI file names allowed, without
  // SQLite's per-connection mutex, with extended result codes and a `kBusyTimeoutMs` busy
  // timeout.
  static std::expected<Db, Error> open(const std::filesystem::path& path);

  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();  // finalizes the kept statements and closes the connection

  bool is_open() const { return handle_ != nullptr; }

  // Executes a batch of statements separated by semicolons; rows they return are ignored.
  // Only for fixed SQL text: it takes no parameters.
  std::expected<void, Error> execute_batch(std::string_view sql);
  // The same for a schema batch that is safe to run again from its start (pragmas, CREATE ...
  // IF NOT EXISTS): a batch refused with SQLITE_BUSY is retried until `kBusyTimeoutMs` have
  // passed. Needed because some statements, switching a new database to WAL among them, get
  // SQLITE_BUSY at once, without waiting in the busy handler, while another connection opens
  // the same file.
  std::expected<void, Error> execute_schema_batch(std::string_view sql);
  // The statement of a fixed SQL text, ready to bind and run: the connection's kept one when it
  // is free, else newly compiled.
  std::expected<Statement, Error> prepare(std::string_view sql);

  // Prepares, binds the arguments to ?1, ?2, ... and runs to completion; returns the number of
  // rows changed.
  template <class... Args>
  std::expected<std::int64_t, Error> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind_all(args...).execute();
  }
  // Prepares, binds and steps to the first row; "no rows" error when there is none.
  template <class... Args>
  std::expected<Statement, Error> query_row(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = stmt->bind_all(args...).step_row(); !row) return std::unexpected(std::move(row.error()));
    return stmt;
  }

  // True while the connection is inside an explicit transaction.
  bool in_transaction() const;

  // From now on every write transaction of this connection (an explicit COMMIT or a single
  // statement's own) first checks that `path` still names the file it has open: the same device
  // and inode, at least a database header long. When it does not (the file was truncated,
  // removed or had another renamed over it), the commit is rolled back instead and fails with
  // SQLITE_CONSTRAINT_COMMITHOOK and `kFileReplacedMessage`, as does every later commit: what
  // is written to a file nobody will read again is lost, and must not be reported as kept.
  // Costs one stat per write transaction. Call once, right after the open.
  std::expected<void, Error> guard_file(const std::filesystem::path& path);

  sqlite3* handle() const { return handle_; }

 private:
  friend class Transaction;
  explicit Db(sqlite3* handle);
  void close();
  sqlite3* handle_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // set while open; outlives the Db for statements still out
  std::shared_ptr<detail::FileGuard> guard_;       // the commit hook's state; its address stays put
};

// A write transaction begun with "BEGIN IMMEDIATE". Unless `commit` succeeds, the destructor
// rolls back when the connection is still inside a transaction (a failed ROLLBACK is ignored).
//
// Begin it while no statement of the connection is still stepping (finish or reset them
// first): a connection in the middle of a read cannot wait for the write lock, so SQLite then
// fails the BEGIN with SQLITE_BUSY at once instead of waiting out the busy timeout.
class Transaction {
 public:
  static std::expected<Transaction, Error> begin_immediate(Db& db);

  Transaction(Transaction&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Executes "COMMIT"; when that fails the transaction is rolled back before returning.
  std::expected<void, Error> commit();

 private:
  Transaction(sqlite3* handle, std::shared_ptr<detail::StatementCache> cache)
      : handle_(handle), cache_(std::move(cache)) {}
  void rollback_if_active();
  sqlite3* handle_ = nullptr;  // null once committed or rolled back
  std::shared_ptr<detail::StatementCache> cache_;
};

}  // namespace zavik::runtime::sqlite
