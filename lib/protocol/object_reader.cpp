/*
 * Parses JSON text into a PObject tree by recursive descent. parse points a cursor over the text
 * and pushes the target onto m_nodes, a stack whose top, currentObject(), is where the next value
 * is written. readValue reads one token and stores scalars at once or hands off to readObject and
 * readArray. Those push each member or element node through readItem around the nested readValue.
 * readToken only finds a token's extent; decodeString and decodeNumber convert the raw text
 * afterwards. The stack height also bounds nesting through kMaxDepth.
 */
#include "lib/protocol/object_reader.h"

#include <cstring>

namespace {

// The text comes from the server; deeper nesting than any real setting needs
// is refused instead of running the recursion off the stack.
const size_t kMaxDepth = 512;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// A fresh reader per call, so no cursor or stack state carries over from an earlier parse.
bool ObjectReader::fromString(const std::string &text, PObject &obj) {
    ObjectReader reader;
    return reader.parse(text, obj);
}

// The cursor pointers point into `text`, so they are only meaningful during this call; clearing
// m_nodes afterwards drops the pointer to `obj` as well.
bool ObjectReader::parse(const std::string &text, PObject &obj) {
    m_begin = text.data();
    m_end = m_begin + text.size();
    m_current = m_begin;
    m_nodes.clear();
    m_nodes.push_back(&obj);
    bool ok = readValue();
    m_nodes.clear();
    return ok;
}

bool ObjectReader::readValue() {
    Token token;
    readToken(token);
    switch (token.type) {
    case tokenObjectBegin:
        return readObject();
    case tokenArrayBegin:
        return readArray();
    case tokenString: {
        std::string decoded;
        if (!decodeString(token, decoded))
            return false;
        currentObject() = decoded;
        return true;
    }
    case tokenNumber:
        return decodeNumber(token);
    case tokenTrue:
        currentObject() = 1ULL;
        return true;
    case tokenFalse:
        currentObject() = 0ULL;
        return true;
    case tokenNull:
        currentObject().clear();
        return true;
    // Punctuation and end of text return true without writing anything: empty text parses
    // successfully and leaves `obj` as it was.
    case tokenEndOfStream:
    case tokenObjectEnd:
    case tokenArrayEnd:
    case tokenMemberSeparator:
    case tokenNameSeparator:
        return true;
    case tokenError:
        break;
    }
    return false;
}

// m_nodes holds the root plus one entry per open member or element, so the 512th entry refuses any
// further container.
bool ObjectReader::readObject() {
    if (m_nodes.size() >= kMaxDepth)
        return false;
    Token token;
    readToken(token);
    // For "{}" the node is left as it was; only a first member turns it into a map, through
    // target[key].
    if (token.type == tokenObjectEnd)
        return true;
    for (;;) {
        if (token.type != tokenString)
            return false;
        std::string key;
        if (!decodeString(token, key))
            return false;
        Token colon;
        readToken(colon);
        if (colon.type != tokenNameSeparator)
            return false;
        PObject &target = currentObject();
        // A repeated key fails the whole parse instead of overwriting the first value.
        if (target.hasMember(key))
            return false;
        bool closed = false;
        if (!readItem(target[key], tokenObjectEnd, closed))
            return false;
        if (closed)
            return true;
        // After a separator the next token must be a key, so a trailing comma as in {"a": 1,}
        // meets '}' here and fails.
        readToken(token);
    }
}

bool ObjectReader::readArray() {
    if (m_nodes.size() >= kMaxDepth)
        return false;
    // The ']' is peeked at directly because readItem must read the first element's own token; an
    // empty array still turns the node into an array.
    consumeSpaces();
    if (m_current != m_end && *m_current == ']') {
        ++m_current;
        currentObject().asArray();
        return true;
    }
    for (;;) {
        PObject::array_type &elements = currentObject().asArray();
        // The element is appended as null before its value is read, so on failure it stays behind
        // in the partly filled array.
        elements.emplace_back();
        bool closed = false;
        if (!readItem(elements.back(), tokenArrayEnd, closed))
            return false;
        if (closed)
            return true;
    }
}

bool ObjectReader::readItem(PObject &node, TokenType close, bool &closed) {
    // Pushing the node makes it the target of readValue and of any containers nested in it;
    // popping restores the container as the target.
    m_nodes.push_back(&node);
    bool ok = readValue();
    m_nodes.pop_back();
    if (!ok)
        return false;

    Token next;
    readToken(next);
    closed = next.type == close;
    return closed || next.type == tokenMemberSeparator;
}

bool ObjectReader::readToken(Token &token) {
    consumeSpaces();
    token.start = m_current;
    char c = getNextChar();
    bool ok = true;
    switch (c) {
    // getNextChar gives '\0' at the end of text, so a NUL byte inside the text also reads as end
    // of stream.
    case '\0':
        token.type = tokenEndOfStream;
        break;
    case '{':
        token.type = tokenObjectBegin;
        break;
    case '}':
        token.type = tokenObjectEnd;
        break;
    case '[':
        token.type = tokenArrayBegin;
        break;
    case ']':
        token.type = tokenArrayEnd;
        break;
    case ',':
        token.type = tokenMemberSeparator;
        break;
    case ':':
        token.type = tokenNameSeparator;
        break;
    case '"':
        token.type = tokenString;
        ok = readString();
        break;
    case 't':
        token.type = tokenTrue;
        // The first letter is already consumed; only the rest of the literal is matched.
        ok = match("rue", 3);
        break;
    case 'f':
        token.type = tokenFalse;
        ok = match("alse", 4);
        break;
    case 'n':
        token.type = tokenNull;
        ok = match("ull", 3);
        break;
    default:
        if (c == '-' || isDigit(c)) {
            token.type = tokenNumber;
            readNumber();
        } else {
            ok = false;
        }
    }
    if (!ok)
        token.type = tokenError;
    token.end = m_current;
    return ok;
}

void ObjectReader::consumeSpaces() {
    while (m_current != m_end &&
           (*m_current == ' ' || *m_current == '\t' || *m_current == '\r' || *m_current == '\n'))
        ++m_current;
}

char ObjectReader::getNextChar() {
    if (m_current == m_end)
        return '\0';
    return *m_current++;
}

bool ObjectReader::match(const char *pattern, size_t length) {
    // The length check comes first so memcmp never reads past the end of the text.
    if (static_cast<size_t>(m_end - m_current) < length ||
        std::memcmp(m_current, pattern, length) != 0)
        return false;
    m_current += length;
    return true;
}

// Leaves the cursor after the closing quote. A backslash skips the next character, so an escaped
// quote does not end the string; running off the end returns false.
bool ObjectReader::readString() {
    while (m_current != m_end) {
        char c = *m_current++;
        if (c == '\\') {
            if (m_current == m_end)
                break;
            ++m_current;
        } else if (c == '"') {
            return true;
        }
    }
    return false;
}

// Fraction digits are consumed so the token spans "1.5" whole; decodeNumber then rejects the '.'.
// An exponent is not consumed: in "1e5" the 'e' becomes its own invalid token.
void ObjectReader::readNumber() {
    while (m_current != m_end && isDigit(*m_current))
        ++m_current;
    if (m_current != m_end && *m_current == '.') {
        ++m_current;
        while (m_current != m_end && isDigit(*m_current))
            ++m_current;
    }
}

bool ObjectReader::decodeString(const Token &token, std::string &decoded) {
    decoded.clear();
    // Between the quotes.
    const char *current = token.start + 1;
    const char *end = token.end - 1;
    decoded.reserve(end - current);
    while (current < end) {
        char c = *current++;
        if (c != '\\') {
            decoded += c;
            continue;
        }
        // readString made sure every backslash has one more character before the closing quote, so
        // this read stays inside the token.
        char escaped = *current++;
        switch (escaped) {
        case '"':
        case '/':
        case '\\':
            decoded += escaped;
            break;
        case 'b':
            decoded += '\b';
            break;
        case 'f':
            decoded += '\f';
            break;
        case 'n':
            decoded += '\n';
            break;
        case 'r':
            decoded += '\r';
            break;
        case 't':
            decoded += '\t';
            break;
        default:
            // Unknown escapes (\u included) are dropped; what follows stays.
            break;
        }
    }
    return true;
}

// Digits only: "-5" gives 5, then 0ULL - 5, which is 18446744073709551611 and reads back as -5
// through asInt64. "1.5" meets '.' and fails.
bool ObjectReader::decodeNumber(const Token &token) {
    const char *current = token.start;
    bool negative = *current == '-';
    if (negative)
        ++current;
    unsigned long long value = 0;
    for (; current < token.end; ++current) {
        if (!isDigit(*current))
            return false;
        // Unsigned arithmetic: a value beyond 2^64 - 1 wraps modulo 2^64 instead of failing.
        value = value * 10 + static_cast<unsigned long long>(*current - '0');
    }
    currentObject() = negative ? 0ULL - value : value;
    return true;
}
