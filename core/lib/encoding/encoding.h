#pragma once

#include <cstdint>
#include <string>

// Base64 (standard alphabet, "=" padding, no line breaks), MD5 digests, the
// obfuscation of stored passwords and AES-128-GCM for short secrets. None of
// these log or throw (apart from memory errors); failures show in the results.

// The Base64 text of the bytes, zero-terminated, in a new buffer that the caller
// frees with delete[]. Null when data is null; an empty text when length <= 0.
unsigned char *SzBase64EncBuffer(const unsigned char *data, int length);
// The same, but stops before a group of three input bytes whose first byte is 0.
unsigned char *SzBase64EncOneLine(const unsigned char *data, int length);

// Decodes text into out, whose capacity *outLength gives on entry; on return
// *outLength holds the number of bytes written. True only when the whole text
// was decoded: groups of four alphabet characters, "=" only as padding of the
// last group, and room in out for every byte. False for a null argument.
bool EncBase64Dec(const char *text, uint64_t textLength, unsigned char *out, uint64_t *outLength);

// Reversible obfuscation of a stored password (Blowfish-CFB64, then Base64) with
// the process-wide key below. An empty plain text gives an empty text; a text
// that is not Base64 decodes to "".
void SyncPassEnc(const std::string &plain, std::string &out);
void SyncPassDec(const std::string &text, std::string &out);

// The key of SyncPassEnc/SyncPassDec. Every program that reads the stored
// settings must use the same one; it defaults to the built-in key. An empty key
// restores the built-in one; false (and no change) for a key longer than 56 bytes.
bool SetSyncPassKey(const std::string &key);
std::string GetSyncPassKey();

// AES-128-GCM with a 16-byte key and no additional data. out = nonce (12 fresh
// random bytes) + ciphertext (as long as plain) + tag (16 bytes). False, with out
// empty, when the key is not 16 bytes or the encryption fails.
bool EncryptAesGcm128(const std::string &key, const std::string &plain, std::string &out);
// True, with out = the plain text, only when the tag verifies; out is empty
// otherwise.
bool DecryptAesGcm128(const std::string &key, const std::string &iv, const std::string &cipher,
                      const std::string &tag, std::string &out);

// MD5 of the bytes: 32 lower-case hex digits when hex is true, else the 16 raw
// digest bytes.
std::string HashMD5(const unsigned char *data, uint64_t length, bool hex);
// Hex MD5 of the text's bytes.
std::string HashMD5(const std::string &text);
// Hex MD5 of the file's content; "" when it cannot be opened or read.
std::string HashFileMD5(const std::string &path);
