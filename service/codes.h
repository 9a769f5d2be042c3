/*
 * Names the command codes, GET items and result words the service deals in, and the byte offset of
 * every field in its messages. Offsets are absolute positions in the HTTP body, so each layout's
 * fields follow one another. The transport prefix fills bytes 0 to 16, the tunnel envelope starts
 * at 16, and the HSM command header begins at 136, just after the envelope's expiry and sequence.
 * Several names share one offset because one names a field and the other the region that starts
 * there, such as REQ_EXPIRY and REQ_ENCRYPTED at 120. Moving one offset means checking every
 * neighbour whose position follows from it.
 */
#pragma once
// The service's own names for the codes and message layouts it speaks: HSM command codes,
// result words, tunnel message types and the offsets of every field it reads or writes.
// Offsets are from the start of the HTTP body, as the client lays the message out.

#include <cstddef>
#include <cstdint>

namespace service {

// HSM command codes.
constexpr std::uint32_t ORVA_GET = 0x02;
// These are wire values. A renumbered constant no longer matches the code a client puts in the
// word at CMD_CODE.
constexpr std::uint32_t ORVA_GET_CONTAINER_NAME = 0x08;
constexpr std::uint32_t ORVA_SET_PIN = 0x09;
constexpr std::uint32_t ORVA_INIT_PIN = 0x0A;
constexpr std::uint32_t ORVA_LOGOUT = 0x0E;
constexpr std::uint32_t ORVA_CREATE_OBJECT = 0x0F;
constexpr std::uint32_t ORVA_COPY_OBJECT = 0x10;
constexpr std::uint32_t ORVA_DESTROY_OBJECT = 0x11;
constexpr std::uint32_t ORVA_MODIFY_OBJECT = 0x15;
constexpr std::uint32_t ORVA_GENERATE_KEY = 0x17;
constexpr std::uint32_t ORVA_GENERATE_KEY_PAIR = 0x19;
constexpr std::uint32_t ORVA_WRAP_KEY = 0x1A;
constexpr std::uint32_t ORVA_UNWRAP_KEY = 0x1B;
constexpr std::uint32_t ORVA_DERIVE_KEY = 0x1D;
constexpr std::uint32_t ORVA_GET_RANDOM = 0x21;
constexpr std::uint32_t ORVA_OPEN_SESSION = 0x24;
constexpr std::uint32_t ORVA_CLOSE_ALL_SESSIONS = 0x25;
constexpr std::uint32_t ORVA_CLOSE_SESSION = 0x26;
constexpr std::uint32_t ORVA_ENCRYPT_INIT = 0x31;
constexpr std::uint32_t ORVA_ENCRYPT = 0x33;
constexpr std::uint32_t ORVA_ENCRYPT_END = 0x35;
constexpr std::uint32_t ORVA_DECRYPT_INIT = 0x36;
constexpr std::uint32_t ORVA_DECRYPT = 0x38;
constexpr std::uint32_t ORVA_DECRYPT_END = 0x3A;
constexpr std::uint32_t ORVA_DIGEST_INIT = 0x3C;
constexpr std::uint32_t ORVA_DIGEST = 0x3D;
constexpr std::uint32_t ORVA_DIGEST_KEY = 0x3F;
constexpr std::uint32_t ORVA_DIGEST_END = 0x41;
constexpr std::uint32_t ORVA_SIGN_INIT = 0x42;
constexpr std::uint32_t ORVA_SIGN = 0x44;
constexpr std::uint32_t ORVA_SIGN_END = 0x46;
constexpr std::uint32_t ORVA_VERIFY_INIT = 0x49;
constexpr std::uint32_t ORVA_VERIFY = 0x4B;
constexpr std::uint32_t ORVA_VERIFY_END = 0x4D;
constexpr std::uint32_t ORVA_GET_MECH_LIST = 0x4E;
constexpr std::uint32_t ORVA_GET_MECH_INFO = 0x4F;
constexpr std::uint32_t ORVA_CLONE_AS_SOURCE = 0x52;
constexpr std::uint32_t ORVA_CLONE_AS_TARGET_INIT = 0x53;
constexpr std::uint32_t ORVA_CLONE_AS_TARGET = 0x54;
constexpr std::uint32_t ORVA_GEN_KCV = 0x57;
constexpr std::uint32_t ORVA_SIGN_SINGLEPART = 0x69;
constexpr std::uint32_t ORVA_VERIFY_SINGLEPART = 0x6A;
constexpr std::uint32_t ORVA_ENCRYPT_SINGLEPART = 0x6F;
constexpr std::uint32_t ORVA_DECRYPT_SINGLEPART = 0x70;
constexpr std::uint32_t ORVA_SET_CONTAINER_POLICY = 0x73;
constexpr std::uint32_t ORVA_GET_HSM_CAPABILITY_SET = 0x74;
constexpr std::uint32_t ORVA_GET_HSM_POLICY_SET = 0x75;
constexpr std::uint32_t ORVA_GET_CONTAINER_CAPABILITY_SET = 0x76;
constexpr std::uint32_t ORVA_GET_CONTAINER_POLICY_SET = 0x77;
constexpr std::uint32_t ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION = 0x78;
constexpr std::uint32_t ORVA_GET_CONTAINER_STATUS = 0x89;
constexpr std::uint32_t ORVA_REPLICATE_AS_SOURCE = 0x8A;
constexpr std::uint32_t ORVA_REPLICATE_AS_TARGET_INIT = 0x8B;
constexpr std::uint32_t ORVA_REPLICATE_AS_TARGET = 0x8C;
constexpr std::uint32_t ORVA_CANCEL_CRYPTO_OPERATION = 0xA4;
constexpr std::uint32_t ORVA_MTK_GET_STATE = 0xB3;
constexpr std::uint32_t ORVA_GET_CONTAINER_STORAGE_INFO = 0xBA;
constexpr std::uint32_t ORVA_PARTITION_INIT = 0xD6;
constexpr std::uint32_t ORVA_PARTITION_SERNUM_GET = 0xDF;
constexpr std::uint32_t ORVA_ROLE_STATE_GET = 0xE1;
constexpr std::uint32_t ORVA_PARTITION_ZEROIZE = 0xE2;
constexpr std::uint32_t ORVA_DERIVE_KEY_AND_WRAP = 0xF0;
constexpr std::uint32_t ORVA_REQUEST_CHALLENGE_NULL_STATE = 0xFE;
constexpr std::uint32_t ORVA_VALIDATE_CONTAINER_POLICY_SET = 0xFF;
/// The default value of a container policy; the code has no name of its own.
constexpr std::uint32_t ORVA_GET_DEFAULT_POLICY_VALUE = 0x100;
// The XTC codes come in request/response pairs, each response one above its request: 0x102/0x103
// and 0x106/0x107.
constexpr std::uint32_t ORVA_XTC_REQ_V1 = 0x102;
constexpr std::uint32_t ORVA_XTC_RSP_V1 = 0x103;
constexpr std::uint32_t ORVA_XTC_OPEN_REQ_V1 = 0x106;
constexpr std::uint32_t ORVA_XTC_OPEN_RSP_V1 = 0x107;
constexpr std::uint32_t ORVA_GEN_APPID = 0x108;
constexpr std::uint32_t ORVA_APP_SESSIONS_KEEPALIVE = 0x109;
constexpr std::uint32_t ORVA_OPEN_CONTEXT_SESSION = 0x10A;
constexpr std::uint32_t ORVA_OPEN_CONTEXT_SESSIONLESS = 0x10B;

// ORVA_GET items.
constexpr std::uint32_t ORVA_GT_LABEL = 0x00;
// Item codes are not contiguous (0x06 is followed by 0x09, and 0x13 by 0x1E), so they cannot index
// a dense table.
constexpr std::uint32_t ORVA_GT_MFG = 0x01;
constexpr std::uint32_t ORVA_GT_MODEL = 0x02;
constexpr std::uint32_t ORVA_GT_TSN = 0x03;
constexpr std::uint32_t ORVA_GT_FLAGS = 0x04;
constexpr std::uint32_t ORVA_GT_SESSIONS = 0x05;
constexpr std::uint32_t ORVA_GT_PIN = 0x06;
constexpr std::uint32_t ORVA_GT_TPC = 0x09;
constexpr std::uint32_t ORVA_GT_TPV = 0x0A;
constexpr std::uint32_t ORVA_GT_FPV = 0x0B;
constexpr std::uint32_t ORVA_GT_FWV = 0x0D;
constexpr std::uint32_t ORVA_GT_TSV = 0x0E;
constexpr std::uint32_t ORVA_GT_EXTENDED_TPV = 0x13;
constexpr std::uint32_t ORVA_GT_DEFAULT_MIN_MAX_PIN_LEN = 0x1E;
constexpr std::uint32_t ORVA_GT_TWC3 = 0x34;
constexpr std::uint32_t ORVA_GT_HSM_STORAGE_INFO = 0x35;
constexpr std::uint32_t ORVA_GT_NUMBER_OF_CONTAINERS_ALLOWED = 0x36;
constexpr std::uint32_t ORVA_GT_MAX_SINGLE_PART_SIZE = 0x37;
constexpr std::uint32_t ORVA_GT_PARTITION_ROLE_POLICIES = 0x38;
constexpr std::uint32_t ORVA_GT_PARTITION_ROLE_DESCRIPTORS = 0x39;
constexpr std::uint32_t ORVA_GT_TIME_OF_DAY = 0x3B;

// HSM result words.
constexpr std::uint32_t ORVA_RET_OK = 0;
// Each result word is a full 32-bit value, and some lie next to each other, such as 0x200A00 and
// 0x200A01. Comparing under a partial mask would merge distinct results.
constexpr std::uint32_t ORVA_RET_OPERATION_RESTRICTED = 0x10A0B;
constexpr std::uint32_t ORVA_RET_GENERAL_ERROR = 0x50000;
constexpr std::uint32_t ORVA_RET_ARGUMENTS_BAD = 0x70000;
constexpr std::uint32_t ORVA_RET_ATTRIBUTE_READ_ONLY = 0x100000;
constexpr std::uint32_t ORVA_RET_ATTRIBUTE_SENSITIVE = 0x110000;
constexpr std::uint32_t ORVA_RET_ATTRIBUTE_VALUE_INVALID = 0x130000;
constexpr std::uint32_t ORVA_RET_DATA_INVALID = 0x200000;
constexpr std::uint32_t ORVA_RET_RM_ELEMENT_VALUE_INVALID = 0x200A00;
constexpr std::uint32_t ORVA_RET_RM_ELEMENT_ID_INVALID = 0x200A01;
constexpr std::uint32_t ORVA_RET_CHALLENGE_INVALID = 0x200B04;
constexpr std::uint32_t ORVA_RET_DATA_LEN_RANGE = 0x210000;
constexpr std::uint32_t ORVA_RET_UNKNOWN_COMMAND = 0x300001;
constexpr std::uint32_t ORVA_RET_RNG_ERROR = 0x300003;
constexpr std::uint32_t ORVA_RET_PED_UNPLUGGED = 0x300142;
constexpr std::uint32_t ORVA_RET_ENCRYPTED_DATA_INVALID = 0x400000;
constexpr std::uint32_t ORVA_RET_ENCRYPTED_DATA_LEN_RANGE = 0x410000;
constexpr std::uint32_t ORVA_RET_KEY_HANDLE_INVALID = 0x600000;
constexpr std::uint32_t ORVA_RET_KEY_SIZE_RANGE = 0x620000;
constexpr std::uint32_t ORVA_RET_KEY_TYPE_INCONSISTENT = 0x630000;
constexpr std::uint32_t ORVA_RET_KEY_INVALID_FOR_OPERATION = 0x630001;
constexpr std::uint32_t ORVA_RET_KEY_UNEXTRACTABLE = 0x6A0000;
constexpr std::uint32_t ORVA_RET_MECHANISM_INVALID = 0x700000;
constexpr std::uint32_t ORVA_RET_MECHANISM_PARAM_INVALID = 0x710000;
constexpr std::uint32_t ORVA_RET_OPERATION_NOT_INITIALIZED = 0x910000;
constexpr std::uint32_t ORVA_RET_SIGNATURE_INVALID = 0xC00000;
constexpr std::uint32_t ORVA_RET_SIGNATURE_LEN_RANGE = 0xC10000;
constexpr std::uint32_t ORVA_RET_UM_PIN_INCORRECT_CONTAINER_LOCKED = 0xA00002;
constexpr std::uint32_t ORVA_RET_UM_PIN_LEN_RANGE = 0xA20000;
constexpr std::uint32_t ORVA_RET_UNWRAPPING_KEY_HANDLE_INVALID = 0xF00000;
constexpr std::uint32_t ORVA_RET_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0xF20000;
constexpr std::uint32_t ORVA_RET_WRAPPED_KEY_INVALID = 0x1100000;
constexpr std::uint32_t ORVA_RET_WRAPPED_KEY_LEN_RANGE = 0x1120000;
constexpr std::uint32_t ORVA_RET_WRAPPING_KEY_HANDLE_INVALID = 0x1130000;
constexpr std::uint32_t ORVA_RET_WRAPPING_KEY_TYPE_INCONSISTENT = 0x1150000;
constexpr std::uint32_t ORVA_RET_USER_PIN_NOT_INITIALIZED = 0x1020000;
constexpr std::uint32_t ORVA_RET_USER_TYPE_INVALID = 0x1030000;
constexpr std::uint32_t ORVA_RET_BUFFER_TOO_SMALL = 0x01500000;
// From here on the words have the top bit set, so they do not fit a signed 32-bit int and must
// stay std::uint32_t.
constexpr std::uint32_t ORVA_RET_CONTAINER_HANDLE_INVALID = 0x80000001;
constexpr std::uint32_t ORVA_RET_CONTAINER_LOCKED = 0x80000009;
constexpr std::uint32_t ORVA_RET_CONTAINER_OBJECT_STORAGE_FULL = 0x80000903;
constexpr std::uint32_t ORVA_RET_SM_BAD_ACCESS_HANDLE = 0x80000404;
constexpr std::uint32_t ORVA_RET_XTC_ERROR = 0x80001600;
constexpr std::uint32_t ORVA_RET_CONTEXT_INVALID = 0x80001601;

/// The protocol level every command header carries.
constexpr std::uint32_t PROTOCOL_LEVEL = 23;

// Transport prefix: four words in front of every request.
constexpr std::size_t PREFIX_SIZE = 16;
// The first of the four prefix words, at byte 0. The prefix ends at PREFIX_SIZE, which is exactly
// where REQ_TYPE begins.
constexpr std::size_t PREFIX_REPLY_LIMIT = 0;

// Tunnel envelope of a request.
constexpr std::size_t REQ_TYPE = 16;
constexpr std::size_t REQ_LENGTH = 20;
// The token takes TOKEN_SIZE (64) bytes, from 24 to 88, and ends where REQ_IV starts.
constexpr std::size_t REQ_TOKEN = 24;
// IV and tag take GCM_IV_SIZE and GCM_TAG_SIZE bytes: 88 + 16 = 104 for the tag, and 104 + 16 =
// 120, where the encrypted part begins.
constexpr std::size_t REQ_IV = 88;
constexpr std::size_t REQ_TAG = 104;
// Expiry takes eight bytes, 120 to 128, ahead of the eight-byte sequence. Both lie inside the
// encrypted part.
constexpr std::size_t REQ_EXPIRY = 120;
constexpr std::size_t REQ_SEQUENCE = 128;
// The authenticated data runs from 16 to 88: type and length (8 bytes) plus the 64-byte token, 72
// in all. The IV and tag after it are outside it.
constexpr std::size_t REQ_AAD = 16;
constexpr std::size_t REQ_AAD_SIZE = 72;
// Everything from 120 on is encrypted: expiry, sequence, and the command header from CMD_CODE
// (136) onward.
constexpr std::size_t REQ_ENCRYPTED = 120;

// HSM command header and the first body words.
constexpr std::size_t CMD_CODE = 136;
constexpr std::size_t CMD_LEVEL = 140;
// The app ID takes APP_ID_SIZE (16) bytes, 144 to 160. The reserved area then fills the 12 bytes
// up to CMD_WORD0 at 172.
constexpr std::size_t CMD_APP_ID = 144;
constexpr std::size_t CMD_RESERVED = 160;
constexpr std::size_t CMD_WORD0 = 172;  // session handle, container, or first sessionless word
constexpr std::size_t CMD_WORD1 = 176;  // session commands: first body word
// CMD_HEADER_END equals CMD_WORD1, so a session command's body words begin where the fixed header
// ends.
constexpr std::size_t CMD_HEADER_END = 176;
// These two offsets count from the start of a command context, not from the HTTP body. A context
// is COMMAND_CONTEXT_SIZE (20) bytes.
constexpr std::size_t CMD_CONTEXT_ID = 0;   // within a command context
constexpr std::size_t CMD_CONTEXT_TAG = 4;  // within a command context
constexpr std::size_t COMMAND_CONTEXT_SIZE = 20;

// Open exchange request.
constexpr std::size_t OPEN_REQ_SIZE = 312;
// The point field reserves 104 bytes (176 to 280), more than P384_POINT_SIZE (97), so the point's
// own length travels in the word at OPEN_REQ_POINT_LENGTH.
constexpr std::size_t OPEN_REQ_POINT = 176;
constexpr std::size_t OPEN_REQ_POINT_CAPACITY = 104;
// The nonce takes NONCE_SIZE (16) bytes, 280 to 296. It is followed by the two length words at 296
// and 300.
constexpr std::size_t OPEN_REQ_NONCE = 280;
constexpr std::size_t OPEN_REQ_POINT_LENGTH = 296;
constexpr std::size_t OPEN_REQ_NONCE_LENGTH = 300;
// The serial fills the last eight bytes, 304 to 312, which is OPEN_REQ_SIZE.
constexpr std::size_t OPEN_REQ_SERIAL = 304;

// Open exchange response.
constexpr std::size_t OPEN_RSP_SIZE = 224;
// Type and status sit at the same offsets as in the protected reply, 16 and 24.
constexpr std::size_t OPEN_RSP_TYPE = 16;
constexpr std::size_t OPEN_RSP_STATUS = 24;
// The sealed region runs from 76 to 188 (112 bytes) and covers the token, the key and both length
// words. OPEN_RSP_TOKEN shares its start.
constexpr std::size_t OPEN_RSP_SEALED = 76;
constexpr std::size_t OPEN_RSP_SEALED_SIZE = 112;
// Token from 76 to 140 (64 bytes), then key from 140 to 172 (TUNNEL_KEY_SIZE, 32 bytes), then the
// token and key length words at 172 and 176.
constexpr std::size_t OPEN_RSP_TOKEN = 76;
constexpr std::size_t OPEN_RSP_KEY = 140;
constexpr std::size_t OPEN_RSP_TOKEN_LENGTH = 172;
constexpr std::size_t OPEN_RSP_KEY_LENGTH = 176;
// Tag and IV follow the sealed region, at 188 to 204 and 204 to 220. That leaves four bytes before
// OPEN_RSP_SIZE (224).
constexpr std::size_t OPEN_RSP_TAG = 188;
constexpr std::size_t OPEN_RSP_IV = 204;

// Protected reply.
constexpr std::size_t RSP_TYPE = 16;
constexpr std::size_t RSP_LENGTH = 20;
constexpr std::size_t RSP_STATUS = 24;
// IV from 32 to 48 and tag from 48 to 64. The encrypted part starts right after, at 64.
constexpr std::size_t RSP_IV = 32;
constexpr std::size_t RSP_TAG = 48;
// The authenticated data is bytes 16 to 32: type, length, status and the four bytes after status.
constexpr std::size_t RSP_AAD = 16;
constexpr std::size_t RSP_AAD_SIZE = 16;
constexpr std::size_t RSP_ENCRYPTED = 64;
// Inside the encrypted part come an eight-byte sequence at 64, the HSM result word at 72, and the
// command's reply body from 76.
constexpr std::size_t RSP_SEQUENCE = 64;
constexpr std::size_t RSP_RESULT = 72;
constexpr std::size_t RSP_BODY = 76;

// Sizes of tunnel material.
constexpr std::size_t TOKEN_SIZE = 64;
constexpr std::size_t TUNNEL_KEY_SIZE = 32;
constexpr std::size_t GCM_IV_SIZE = 16;
constexpr std::size_t GCM_TAG_SIZE = 16;
constexpr std::size_t NONCE_SIZE = 16;
constexpr std::size_t APP_ID_SIZE = 16;
// 97 bytes is an uncompressed P-384 point: one prefix byte and two 48-byte coordinates. The shared
// secret is one coordinate, P384_SECRET_SIZE bytes.
constexpr std::size_t P384_POINT_SIZE = 97;
constexpr std::size_t P384_SECRET_SIZE = 48;

}  // namespace service
