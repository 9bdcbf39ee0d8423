// The three users of the store server, their passwords, rights and default
// settings:
//   vantrel_app      SELECT and INSERT on vantrel.jobs and vantrel.runs,
//                    ALTER DELETE on vantrel.jobs; 64-bit integers bare
//   logs_vantrel_wo  INSERT on logs.vantrel; best-effort date and time input
//   logs_vantrel_ro  SELECT on logs.vantrel
// A user whose password is empty cannot log in. Passwords are compared in
// constant time and never written anywhere.
//
// Immutable after it is made; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/params.h"
#include "store/refusal.h"

namespace vantrel::store {

enum class Action { Select, Insert, Delete };

struct Grant {
  std::string database, table;
  Action action;
};

struct User {
  std::string name;
  std::string password;
  std::vector<Grant> grants;
  Settings defaults;
};

class Users {
 public:
  // The three users with these passwords.
  static Users Standard(std::string appPassword, std::string logsWritePassword,
                        std::string logsReadPassword);

  // The user of a request: its name (absent: "default") and key. Refuses
  // with AUTHENTICATION_FAILED when there is no such user, the key is not
  // its password, or it has none.
  Answered<const User*> Login(const std::optional<std::string>& name, std::string_view key) const;

  // ACCESS_DENIED unless the user holds the grant.
  static Answered<void> Check(const User& u, std::string_view database, std::string_view table,
                              Action action);

  // The names of the users without a password.
  std::vector<std::string> WithoutPassword() const;

 private:
  std::vector<User> users_;
};

}  // namespace vantrel::store
