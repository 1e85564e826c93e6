#pragma once

#include "lib/protocol/pobject.h"

#include <string>
#include <vector>

// Parses JSON text into a PObject. Knows integers but no fractions or
// exponents: true and false become the integers 1 and 0, negative numbers are
// stored as their 64-bit two's complement. Text after the first complete value
// is not examined.
class ObjectReader {
public:
    // Parses one value of `text` into `obj`, which callers pass null (it is not
    // cleared first). False on a syntax error; `obj` may then hold part of the
    // value.
    static bool fromString(const std::string &text, PObject &obj);

    ObjectReader() = default;
    bool parse(const std::string &text, PObject &obj);

private:
    enum TokenType {
        tokenEndOfStream,
        tokenObjectBegin,
        tokenObjectEnd,
        tokenArrayBegin,
        tokenArrayEnd,
        tokenString,
        tokenNumber,
        tokenTrue,
        tokenFalse,
        tokenNull,
        tokenMemberSeparator, // ,
        tokenNameSeparator,   // :
        tokenError,
    };

    struct Token {
        TokenType type = tokenError;
        const char *start = nullptr;
        const char *end = nullptr;
    };

    bool readValue();
    bool readObject();
    bool readArray();
    // Reads a member's or element's value into `node`, then the token after
    // it: `close` ends the container (`closed` is then set), a separator
    // announces one more; false on anything else.
    bool readItem(PObject &node, TokenType close, bool &closed);
    bool readToken(Token &token);
    bool decodeString(const Token &token, std::string &decoded);
    bool decodeNumber(const Token &token);

    void consumeSpaces();
    char getNextChar();
    bool readString();
    void readNumber();
    bool match(const char *pattern, size_t length);
    PObject &currentObject() { return *m_nodes.back(); }

    std::vector<PObject *> m_nodes;
    const char *m_begin = nullptr;
    const char *m_end = nullptr;
    const char *m_current = nullptr;
};
