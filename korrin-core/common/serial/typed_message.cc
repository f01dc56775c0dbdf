#include "common/serial/typed_message.h"

#include <google/protobuf/descriptor.h>

#include "platform/bytes/byte_reader.h"

namespace korrin::common::serial {

namespace {
// The core's error records are made of this folder's values, so serial sits
// below errors: its failures are plain errors with the records' caller prefix.
error ProtoError(std::string_view what, const std::string& type) {
  return MakeError("common/serial: proto: " + std::string(what) + type);
}
}  // namespace

std::unique_ptr<TypedMessage> ToTypedMessage(const google::protobuf::Message* m) {
  if (!m) return nullptr;
  auto tm = std::make_unique<TypedMessage>();
  tm->set_type(GetMessageType(*m));
  // Records the code itself built always encode; a failure leaves what came out.
  std::string bytes;
  (void)m->SerializeToString(&bytes);
  tm->set_value(std::move(bytes));
  return tm;
}

std::string GetMessageType(const google::protobuf::Message& m) {
  return m.GetDescriptor()->full_name();
}

Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const std::string& full_name) {
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (!desc) return ProtoError("not found: ", full_name);
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (!proto) return ProtoError("no prototype for ", full_name);
  return std::unique_ptr<google::protobuf::Message>(proto->New());
}

Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& tm) {
  auto inst = GetInstance(tm.type());
  if (!inst.ok()) return inst.err();
  if (!(*inst)->ParseFromString(tm.value())) {
    return ProtoError("cannot parse invalid wire-format data for ", tm.type());
  }
  return std::move(inst).value();
}

Result<std::uint16_t> ReadUint16(io::Reader& r) {
  std::uint8_t b[2];
  io::IOResult res = io::ReadFull(r, b);
  if (res.err) return res.err;
  std::uint16_t v = 0;
  tivane::platform::bytes::ByteReader(b).ReadU16(v);  // both bytes were read
  return v;
}

io::IOResult WriteUint16(io::Writer& w, std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return w.Write(b);
}

}  // namespace korrin::common::serial
