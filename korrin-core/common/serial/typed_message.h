#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/base/result.h"
#include "common/io/io.h"
#include "common/serial/typed_message.pb.h"

namespace korrin::common::serial {

// None for none; else the message's full name and its encoding.
std::unique_ptr<TypedMessage> ToTypedMessage(const google::protobuf::Message* m);
std::string GetMessageType(const google::protobuf::Message& m);

// A new empty message of the named type, from the process-wide registry of
// generated message types.
Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const std::string& full_name);
// The wrapped message, decoded.
Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& tm);

// Two bytes, big-endian: ErrEOF at the end of the stream, ErrUnexpectedEOF
// after one byte.
Result<std::uint16_t> ReadUint16(io::Reader& r);
io::IOResult WriteUint16(io::Writer& w, std::uint16_t v);

}  // namespace korrin::common::serial
