/*
 * Turns the protobuf account message into the in-memory account and back. AsAccount parses the id
 * and copies the other settings over. Start-up registration lets generic configuration code reach
 * the same conversion through AccountConfig, and ToProto goes the other way. Only a bad id makes
 * the conversion fail.
 */
#include "common/common.h"
#include "common/errors/errors.h"
#include "common/uuid/uuid.h"
#include "proxy/vless/vless.h"

namespace korrin::proxy::vless {

namespace errors = common::errors;

namespace {

// The account message as the user record's configuration carries it.
class AccountConfig final : public common::Object, public common::protocol::AsAccount {
 public:
  explicit AccountConfig(Account pb) : pb_(std::move(pb)) {}
  Result<std::shared_ptr<common::protocol::Account>> MakeAccount() const override {
    auto a = vless::AsAccount(pb_);
    if (!a.ok()) return a.err();
    // The cast drops const from an object that AsAccount created as non-const, so changing it
    // through the result is well defined.
    return std::shared_ptr<common::protocol::Account>(std::const_pointer_cast<MemoryAccount>(std::move(a).value()));
  }

 private:
  Account pb_;
};

// The flag exists for its initializer, which registers the creator before main code looks up
// account messages.
const bool kRegistered = common::RegisterCreator<Account>([](const Context&, const Account& a) {
  return Result<std::shared_ptr<AccountConfig>>(std::make_shared<AccountConfig>(a));
});

}  // namespace

// Compares ids alone: accounts with one id but different flows are equal, and another account type
// is never equal.
bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->ID.Equals(ID);
}

std::unique_ptr<google::protobuf::Message> MemoryAccount::ToProto() const {
  auto pb = std::make_unique<vless::Account>();
  pb->set_id(ID.String());
  pb->set_flow(Flow);
  pb->set_encryption(Encryption);
  pb->set_xormode(XorMode);
  pb->set_seconds(Seconds);
  pb->set_padding(Padding);
  if (Reverse) *pb->mutable_reverse() = *Reverse;
  pb->set_testpre(Testpre);
  for (std::uint32_t v : Testseed) pb->add_testseed(v);
  return pb;
}

// Needs four values: three give the default seed, six give the first four.
std::array<std::uint32_t, 4> MemoryAccount::PaddingSeed() const {
  if (Testseed.size() < 4) return kDefaultTestseed;
  return {Testseed[0], Testseed[1], Testseed[2], Testseed[3]};
}

Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& pb) {
  auto id = common::uuid::ParseString(pb.id());
  if (!id.ok()) return errors::New("failed to parse ID")->Base(id.err());
  auto a = std::make_shared<MemoryAccount>(common::protocol::NewID(*id));
  a->Flow = pb.flow();
  a->Encryption = pb.encryption();
  a->XorMode = pb.xormode();
  a->Seconds = pb.seconds();
  a->Padding = pb.padding();
  if (pb.has_reverse()) a->Reverse = pb.reverse();
  a->Testpre = pb.testpre();
  a->Testseed.assign(pb.testseed().begin(), pb.testseed().end());
  return std::shared_ptr<const MemoryAccount>(std::move(a));
}

}  // namespace korrin::proxy::vless
