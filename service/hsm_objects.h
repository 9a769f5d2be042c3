#pragma once
// What the key and crypto families need from the object family: templates, sessions, and
// objects to read and to store.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "service/hsm.h"

namespace service {

struct parsed_template_t {
    std::vector<attribute_t> attributes;
    std::size_t size = 0;  // bytes the template took
};

/// The template at `offset` of `message`; an empty one when fewer than its header's bytes are
/// there. nullopt with `result` set when malformed.
std::optional<parsed_template_t> parse_template(std::span<const std::uint8_t> message,
                                                std::size_t offset, std::uint32_t& result);
/// The template at `offset` of the request, which may not set the unique id; an empty one
/// when fewer than its header's bytes are there. nullopt with `result` set when malformed.
std::optional<parsed_template_t> settable_template(const command_t& command, std::size_t offset,
                                                   std::uint32_t& result);

/// A session open for this application, and logged in when `need_login`.
std::uint32_t check_session(command_t& command, bool need_login);

object_record_t* find_object(partition_t& partition, std::uint32_t handle);
/// The value of one attribute, sensitive or not (the unique id included).
std::optional<bytes> attribute_of(const object_record_t& object, std::uint32_t type);
/// The value of one attribute in a list; nullptr when absent.
const bytes* value_of(std::span<const attribute_t> attributes, std::uint32_t type);
/// A number attribute (4 or 8 bytes, little-endian); nullopt when absent or of another size.
std::optional<std::uint64_t> number_of(std::span<const attribute_t> attributes, std::uint32_t type);
/// A flag attribute: true when any byte of its value is not 0; `absent` when it is missing.
bool flag_of(std::span<const attribute_t> attributes, std::uint32_t type, bool absent);
/// Sets or replaces one attribute.
void set_attribute(std::vector<attribute_t>& attributes, std::uint32_t type, bytes value);

/// An object's size: its template in the serialisation above, unique id included.
std::size_t object_size(const object_record_t& object);
/// The bytes the partition's objects take.
std::size_t stored_bytes(const hsm_state_t& state);
/// Whether the partition holds room for `objects`: ORVA_RET_MAX_OBJECT_COUNT past its object
/// capacity, ORVA_RET_CONTAINER_OBJECT_STORAGE_FULL past its storage capacity.
std::uint32_t room_for(const command_t& command, std::span<const object_record_t> objects);
/// Stores a new object with a fresh handle and unique id and returns the handle; the caller
/// checked `room_for` first.
std::uint32_t add_object(command_t& command, object_record_t object);

}  // namespace service
