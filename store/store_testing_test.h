// Test helpers: a store on a fresh temporary SQLite file, and requests built
// the way the daemon builds them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/db.h"
#include "store/handler.h"

namespace vantrel::store::testing {

inline const char* kAppKey = "app-key";
inline const char* kWoKey = "wo-key";
inline const char* kRoKey = "ro-key";

class TempStore {
 public:
  TempStore() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-store-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = Database::Open(dir_ / "store.db");
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
    db_ = std::move(*db);
    handler_ = std::make_unique<Handler>(*db_, Users::Standard(kAppKey, kWoKey, kRoKey));
  }
  ~TempStore() {
    handler_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Database& db() { return *db_; }
  // The store closed and opened again on the same file, as a restart does.
  void Reopen() {
    handler_.reset();
    db_.reset();
    auto db = Database::Open(dir_ / "store.db");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    handler_ = std::make_unique<Handler>(*db_, Users::Standard(kAppKey, kWoKey, kRoKey));
  }
  const std::filesystem::path& dir() const { return dir_; }
  const Handler& handler() { return *handler_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Handler> handler_;
};

// A request of `user` with its right key.
inline Request Req(const std::string& user, const std::string& database, const std::string& query,
                   std::vector<std::pair<std::string, std::string>> more = {}, std::string body = "") {
  Request r;
  r.user = user;
  // Any name but the first two gets the read-only key, even one that no user has.
  r.key = user == "vantrel_app" ? kAppKey : user == "logs_vantrel_wo" ? kWoKey : kRoKey;
  r.query = {{"database", database}, {"query", query}};
  for (auto& kv : more) r.query.push_back(std::move(kv));
  r.body = std::move(body);
  return r;
}

}  // namespace vantrel::store::testing
