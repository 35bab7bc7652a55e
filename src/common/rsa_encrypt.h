// RSA encryption of the identifiers sent to the account server, with the server's public
// key in PEM form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

// RSAES-PKCS1-v1_5 with fresh random padding. The key is the first PEM block of `key_pem`
// holding a SubjectPublicKeyInfo RSA key: "公钥格式错误,不是pem格式" when there is no PEM
// block, "公钥解析失败" when it is not such a key.
Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> data, std::string_view key_pem);

// Encrypt of the text's bytes, as standard base64 with padding.
Result<std::string> EncryptString(std::string_view text, std::string_view key_pem);

}  // namespace tavrin
