/*
 * Checks how a password text becomes a MemoryAccount and how a Validator finds users by it. A text
 * in the standard UUID form carries a route value in its third group; matching ignores that group,
 * so one stored user answers to many such texts, while other passwords must match exactly. The
 * tests go from a single account to lookups, replacing and deleting, reads beside a writing
 * thread, and the password comparison. User and Acc build and open the shared user objects that
 * pass through the validator.
 */
#include "proxy/hysteria/account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/common.h"

namespace korrin::proxy::hysteria::account {
namespace {

std::shared_ptr<const MemoryUser> User(const std::string& auth, const std::string& email, std::uint32_t level = 0) {
  Account pb;
  pb.set_auth(auth);
  auto u = std::make_shared<MemoryUser>();
  u->Account = AsAccount(pb);
  u->Email = email;
  u->Level = level;
  return u;
}

const MemoryAccount& Acc(const Validator::UserPtr& u) { return dynamic_cast<const MemoryAccount&>(*u->Account); }

// The route value is the third group read as one 16-bit number: 4d53 gives 0x4d53 and ABCD gives
// 0xabcd. A text outside the standard form gives 0, as does a UUID whose group is 0000, so 0 alone
// does not tell the two apart.
TEST(HysteriaAccount, RouteValue) {
  struct Case {
    const char* auth;
    std::uint16_t vr;
  };
  const Case cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", 0x4d53},
      {"B831381D-6324-ABCD-AD4F-8CDA48B30811", 0xabcd},
      {"b831381d-6324-0000-ad4f-8cda48b30811", 0},
      {"b831381d63244d53ad4f8cda48b30811", 0},      // not the standard form
      {"b831381d-6324-4d53-ad4f-8cda48b3081", 0},   // one digit short
      {"b831381d-6324-4d53-ad4f_8cda48b30811", 0},
      {"b831381d-6324-4dx3-ad4f-8cda48b30811", 0},
      {"hunter2", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    Account pb;
    pb.set_auth(c.auth);
    auto a = AsAccount(pb);
    EXPECT_EQ(a->Auth, c.auth);
    EXPECT_EQ(a->VR, c.vr) << c.auth;
  }
}

TEST(HysteriaAccount, EqualsComparesAuthOnlyAndToProto) {
  MemoryAccount a("secret", 1), b("secret", 2), c("Secret", 1);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  // This account calls itself equal to anything, so the false below has to come from the
  // MemoryAccount's own look at the other side.
  struct Other final : common::protocol::Account {
    bool Equals(const common::protocol::Account&) const override { return true; }
    std::unique_ptr<google::protobuf::Message> ToProto() const override { return nullptr; }
  } other;
  EXPECT_FALSE(a.Equals(other));
  auto pb = a.ToProto();
  EXPECT_EQ(static_cast<const Account&>(*pb).auth(), "secret");
}

TEST(HysteriaAccount, MadeFromItsConfigurationMessage) {
  Account pb;
  pb.set_auth("b831381d-6324-0102-ad4f-8cda48b30811");
  auto obj = common::CreateObject(Context(), pb);
  ASSERT_TRUE(obj.ok());
  auto* as = dynamic_cast<common::protocol::AsAccount*>(obj->get());
  ASSERT_NE(as, nullptr);
  auto made = as->MakeAccount();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(dynamic_cast<const MemoryAccount&>(**made).VR, 0x0102);
}

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(HysteriaValidator, RouteValuesReachTheSameUser) {
  auto v = NewValidator();
  EXPECT_FALSE(v->NotEmpty());
  auto alice = User(kUUID, "alice@x", 3);
  v->Add(alice);
  v->Add(User("plain-password", "bob@x"));
  EXPECT_TRUE(v->NotEmpty());
  EXPECT_EQ(v->GetCount(), 2u);
  EXPECT_EQ(v->GetAll().size(), 2u);

  EXPECT_EQ(v->Get(kUUID), alice);  // the stored text itself
  auto routed = v->Get("b831381d-6324-beef-ad4f-8cda48b30811");
  ASSERT_NE(routed, nullptr);
  // The stored text has 4d53, so a query with beef gets a separate user object: the stored email
  // and level, but the queried text and its route value.
  EXPECT_NE(routed, alice);
  EXPECT_EQ(routed->Email, "alice@x");
  EXPECT_EQ(routed->Level, 3u);
  EXPECT_EQ(Acc(routed).Auth, "b831381d-6324-beef-ad4f-8cda48b30811");
  EXPECT_EQ(Acc(routed).VR, 0xbeef);
  EXPECT_EQ(v->GetCount(), 2u);  // the table is unchanged

  // Capitals parse to the same UUID; for other texts case matters.
  auto upper = v->Get("B831381D-6324-4D53-AD4F-8CDA48B30811");
  EXPECT_EQ(upper, alice);  // same route value: the stored user
  EXPECT_NE(v->Get("plain-password"), nullptr);
  EXPECT_EQ(v->Get("Plain-Password"), nullptr);
  EXPECT_EQ(v->Get("b831381d-6324-4d53-ad4f-000000000000"), nullptr);
  EXPECT_EQ(v->Get(""), nullptr);

  auto id = parseUUID("b831381d-6324-ffff-ad4f-8cda48b30811");
  ASSERT_TRUE(id.has_value());
  // A lookup by ID returns the stored user itself, although the third group is ffff here and 4d53
  // in the table.
  EXPECT_EQ(v->GetByID(*id), alice);
}

TEST(HysteriaValidator, ReplaceAndDelete) {
  auto v = NewValidator();
  v->Add(User(kUUID, "first@x"));
  auto second = User(kUUID, "second@x");
  v->Add(second);  // same auth text: replaces the first in both maps
  EXPECT_EQ(v->GetCount(), 1u);
  EXPECT_EQ(v->GetByEmail("first@x"), nullptr);
  EXPECT_EQ(v->Get(kUUID), second);

  // Another UUID that differs only in bytes 6 and 7 shares the ID key.
  auto third = User("b831381d-6324-0001-ad4f-8cda48b30811", "third@x");
  v->Add(third);
  EXPECT_EQ(v->GetCount(), 2u);
  // kUUID is the second user's own text, yet the lookup goes by the ID key, which the later Add
  // has pointed at the third user. Both stay in the table because their auth texts differ.
  EXPECT_EQ(v->Get(kUUID)->Email, "third@x");

  v->DelByEmail("nobody@x");
  v->DelByEmail("THIRD@x");  // emails compare case-sensitively
  EXPECT_EQ(v->GetCount(), 2u);
  v->DelByEmail("third@x");
  EXPECT_EQ(v->GetCount(), 1u);
  EXPECT_EQ(v->Get(kUUID), nullptr);  // the ID key went with it
  EXPECT_EQ(v->GetByEmail("second@x"), second);

  v->DelByEmail("second@x");
  EXPECT_FALSE(v->NotEmpty());
}

TEST(HysteriaValidator, ReadersBesideAWriter) {
  auto v = NewValidator();
  std::atomic<bool> stop{false};
  // Add replaces by auth text, so 2000 rounds over 50 names never leave more than 50 users. Every
  // third round also deletes by email: i = 51 removes u8. The thread is declared after v and stop,
  // so its joining destructor runs before either is destroyed.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; i++) {
      v->Add(User("user-" + std::to_string(i % 50), "u" + std::to_string(i % 50)));
      if (i % 3 == 0) v->DelByEmail("u" + std::to_string((i + 7) % 50));
    }
    stop = true;
  });
  bool wrong = false;
  while (!stop) {
    for (int i = 0; i < 50; i++) {
      auto auth = "user-" + std::to_string(i);
      // A user handed out by Get must keep its own auth text even while the writer replaces or
      // deletes that entry.
      if (auto u = v->Get(auth)) wrong |= Acc(u).Auth != auth;
    }
    wrong |= v->GetAll().size() > 50;
  }
  EXPECT_FALSE(wrong);
}

TEST(HysteriaValidator, SamePassword) {
  EXPECT_TRUE(Validator::SamePassword("hunter2", "hunter2"));
  EXPECT_FALSE(Validator::SamePassword("hunter3", "hunter2"));
  // A mere prefix must not pass, though all six characters of the shorter text agree.
  EXPECT_FALSE(Validator::SamePassword("hunter", "hunter2"));
  EXPECT_FALSE(Validator::SamePassword("", "x"));
  EXPECT_TRUE(Validator::SamePassword("", ""));
}

}  // namespace
}  // namespace korrin::proxy::hysteria::account
