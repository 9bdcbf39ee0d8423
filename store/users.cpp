/*
 * Holds a fixed set of users and settles two questions about a request: who is asking, and whether
 * they may do it. Login finds the user by name and key and answers a pointer into users_, so the
 * Users object must outlive that pointer. Check then takes that user and looks for one grant that
 * equals the database, table and action exactly. Both turn a request down through Refuse.
 */
#include "store/users.h"

namespace vantrel::store {
namespace {

// Compares in time that depends only on the lengths, not on where the texts
// differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // Lengths are compared up front because the loop pads the shorter text with zero bytes: without
  // this, "ab" would equal "ab" followed by a zero byte.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const unsigned char x = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
    const unsigned char y = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string_view actionName(Action a) {
  switch (a) {
    case Action::Select: return "SELECT";
    case Action::Insert: return "INSERT";
    case Action::Delete: return "ALTER DELETE";
  }
  return "";
}

}  // namespace

Users Users::Standard(std::string appPassword, std::string logsWritePassword,
                      std::string logsReadPassword) {
  Users u;
  User app{"vantrel_app", std::move(appPassword),
           {{"vantrel", "jobs", Action::Select},
            {"vantrel", "jobs", Action::Insert},
            {"vantrel", "jobs", Action::Delete},
            {"vantrel", "runs", Action::Select},
            {"vantrel", "runs", Action::Insert}},
           {}};
  app.defaults.quote64 = false;
  User wo{"logs_vantrel_wo", std::move(logsWritePassword), {{"logs", "vantrel", Action::Insert}}, {}};
  wo.defaults.timeIn = TimeInput::BestEffort;
  User ro{"logs_vantrel_ro", std::move(logsReadPassword), {{"logs", "vantrel", Action::Select}}, {}};
  u.users_ = {std::move(app), std::move(wo), std::move(ro)};
  return u;
}

Answered<const User*> Users::Login(const std::optional<std::string>& name, std::string_view key) const {
  // Standard makes no user called "default", so a request without a name is refused. A name that
  // is present but empty stays empty.
  const std::string who = name.value_or("default");
  for (const User& u : users_) {
    if (u.name != who) continue;
    // The empty password is ruled out first, since sameSecret finds two empty texts equal and an
    // empty key would then log in.
    if (!u.password.empty() && sameSecret(key, u.password)) return &u;
    // A wrong key ends in the same refusal as an unknown name, so the answer does not tell which
    // it was.
    break;
  }
  return Refuse(kAuthenticationFailed,
                "{}: Authentication failed: password is incorrect, or there is no user with such name",
                who);
}

Answered<void> Users::Check(const User& u, std::string_view database, std::string_view table,
                            Action action) {
  for (const Grant& g : u.grants) {
    // There are no wildcards and no grant implies another: vantrel_app may delete from jobs, but
    // Delete on runs finds no match and is refused.
    if (g.database == database && g.table == table && g.action == action) return {};
  }
  return Refuse(kAccessDenied,
                "{}: Not enough privileges. To execute this query, it's necessary to have the grant "
                "{} ON {}.{}",
                u.name, actionName(action), database, table);
}

std::vector<std::string> Users::WithoutPassword() const {
  std::vector<std::string> out;
  for (const User& u : users_) {
    if (u.password.empty()) out.push_back(u.name);
  }
  return out;
}

}  // namespace vantrel::store
