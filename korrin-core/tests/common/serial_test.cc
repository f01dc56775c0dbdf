/*
 * Covers the common helpers for text, object lifecycle, typed configuration messages and 16-bit
 * integers. The registry tests follow one path: ToTypedMessage stores a message with its type
 * name, GetInstance rebuilds it from that name, and CreateObject hands it to the creator
 * registered for its type. That registration outlives a single test; it is made once in
 * SetUpTestSuite and shared by the tests of the Registry fixture.
 */
#include <gtest/gtest.h>

#include <optional>

#include "common/common.h"
#include "common/errors/errors.h"
#include "common/log/log.pb.h"
#include "common/serial/string.h"
#include "common/serial/typed_message.h"
#include "testutil/buf_util.h"

namespace korrin::common {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

// Empty sources of three kinds give an empty string, and a pointer is followed to its target. In
// Concat 'c' stays a character, not 99, and false becomes a word.
TEST(SerialString, ToStringAndConcat) {
  std::string text = "ref";
  std::optional<int> none;
  std::shared_ptr<Named> null_named;
  EXPECT_EQ(serial::ToString(nullptr), "");
  EXPECT_EQ(serial::ToString(none), "");
  EXPECT_EQ(serial::ToString(null_named), "");
  EXPECT_EQ(serial::ToString(&text), "ref");
  EXPECT_EQ(serial::ToString(Named{}), "named");
  EXPECT_EQ(serial::ToString(MakeError("boom")), "boom");
  EXPECT_EQ(serial::ToString(-12), "-12");
  EXPECT_EQ(serial::ToString(true), "true");
  EXPECT_EQ(serial::ToString(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(serial::ToString(std::vector<int>{}), "[]");
  EXPECT_EQ(serial::Concat(), "");
  EXPECT_EQ(serial::Concat("rcode: ", 3), "rcode: 3");
  EXPECT_EQ(serial::Concat("a", std::string("b"), 'c', 1u, false), "abc1false");
}

// Both closable and interruptible, with counters that show which of the two calls Interrupt()
// chose.
struct FakeObject final : Object, Closable, Interruptible {
  int closes = 0, interrupts = 0;
  error Close() override {
    ++closes;
    return nullptr;
  }
  void Interrupt() override { ++interrupts; }
};

TEST(Lifecycle, CloseInterruptAndChained) {
  FakeObject both;
  EXPECT_EQ(Interrupt(&both), nullptr);
  EXPECT_EQ(both.interrupts, 1);
  EXPECT_EQ(both.closes, 0);  // interruptible wins over closable
  EXPECT_EQ(CloseIfExists(nullptr), nullptr);
  struct Plain final : Object {} plain;
  EXPECT_EQ(Close(&plain), nullptr);

  struct Failing final : Closable {
    const char* text;
    explicit Failing(const char* t) : text(t) {}
    error Close() override { return text ? MakeError(text) : nullptr; }
  };
  ChainedClosable chain({std::make_shared<Failing>("first"), std::make_shared<Failing>(nullptr),
                         std::make_shared<Failing>("third")});
  // A failure does not stop the chain: the second closes without error and adds nothing, and the
  // third is still closed. Each text is followed by the separator, hence the one at the end.
  EXPECT_EQ(chain.Close()->Error(), "multierr: first | third | ");
}

// TypedMessage itself serves as the configuration message in these tests.
class Registry : public ::testing::Test {
 protected:
  // Once for the suite, not per test: a second registration of the same type is refused, and Must
  // would end the process.
  static void SetUpTestSuite() {
    Must(RegisterConfig<serial::TypedMessage>(
        [](const Context&, const google::protobuf::Message& m) -> Result<ObjectPtr> {
          const auto& tm = static_cast<const serial::TypedMessage&>(m);
          if (tm.type() == "fail") return MakeError("creator refused");
          auto obj = std::make_shared<Created>();
          obj->type = tm.type();
          return ObjectPtr(obj);
        }));
  }
  struct Created final : Object {
    std::string type;
  };
};

// The wrapper's type names the message class, while inner's own type is just data. The creator
// copies that data into Created, which shows that the decoded message reached it.
TEST_F(Registry, TypedMessageRoundTripThroughCreator) {
  serial::TypedMessage inner;
  inner.set_type("korrin.example.Config");
  inner.set_value(std::string("\x01\x02", 2));
  auto wrapped = serial::ToTypedMessage(&inner);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->type(), "korrin.common.serial.TypedMessage");

  auto decoded = serial::GetInstance(*wrapped);
  ASSERT_TRUE(decoded.ok()) << decoded.err()->Error();
  auto obj = CreateObject(Context(), **decoded);
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(dynamic_cast<Created&>(**obj).type, "korrin.example.Config");

  EXPECT_EQ(serial::ToTypedMessage(nullptr), nullptr);
  serial::TypedMessage empty;
  auto e = serial::ToTypedMessage(&empty);
  EXPECT_EQ(e->type(), "korrin.common.serial.TypedMessage");
  EXPECT_TRUE(e->value().empty());
}

// One failure for each stage: finding the type, parsing the bytes and creating the object. Each
// byte 0xff says that more of the number follows, so the garbage ends inside its first field tag.
TEST_F(Registry, ErrorsAreReported) {
  serial::TypedMessage unknown;
  unknown.set_type("korrin.no.Such");
  auto r = serial::GetInstance(unknown);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err()->Error().find("korrin.no.Such"), std::string::npos);

  serial::TypedMessage garbage;
  garbage.set_type("korrin.common.serial.TypedMessage");
  garbage.set_value("\xff\xff\xff");
  EXPECT_FALSE(serial::GetInstance(garbage).ok());

  serial::TypedMessage failing;
  failing.set_type("fail");
  auto failed = CreateObject(Context(), failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err()->Error(), "creator refused");
}

TEST_F(Registry, DuplicateRegistrationIsRefusedAndFatal) {
  // A null creator makes a wrong replacement visible: CreateObject below would fail if it had
  // taken the first one's place.
  auto dup = RegisterConfig<serial::TypedMessage>(nullptr);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Error(), "common: korrin.common.serial.TypedMessage is already registered");
  // The first creator stays.
  serial::TypedMessage m;
  m.set_type("still first");
  EXPECT_TRUE(CreateObject(Context(), m).ok());

  EXPECT_DEATH(Must(RegisterConfig<serial::TypedMessage>(nullptr)), "is already registered");
}

TEST(RegistryUnregistered, CreateObjectNamesTheType) {
  // The protobuf library supplies this type, so it can be found by name although no creator is
  // registered for it.
  auto inst = serial::GetInstance("google.protobuf.FileDescriptorProto");
  ASSERT_TRUE(inst.ok());
  auto r = CreateObject(Context(), **inst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error(), "common: google.protobuf.FileDescriptorProto is not registered");
}

TEST(SerialUint16, BigEndianAndStreamEnds) {
  // 1 * 256 + 2 = 258, put together from two reads. End of stream before the first byte is a plain
  // EOF; after one of the two it is unexpected.
  testutil::ChunkReader two("\x01\x02", 1);  // one byte per read
  auto v = serial::ReadUint16(two);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 258);
  EXPECT_EQ(serial::ReadUint16(two).err(), io::ErrEOF());
  testutil::ChunkReader one("\x01", 1);
  EXPECT_EQ(serial::ReadUint16(one).err(), io::ErrUnexpectedEOF());

  testutil::SinkWriter sink;
  EXPECT_EQ(serial::WriteUint16(sink, 0xABCD).n, 2u);
  EXPECT_EQ(sink.got, "\xAB\xCD");
  EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace korrin::common
