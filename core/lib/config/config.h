#pragma once

#include <map>
#include <string>

// Small text files of key=value lines (the daemon's per-component log levels,
// the agent's tuning values). Comments, blank lines and line order are not
// kept: a file read and written again comes back sorted by key. Every failure
// is a return value; nothing is logged or thrown here.
class Config {
public:
    typedef std::map<std::string, std::string>::const_iterator const_iterator;

    Config();
    // Reads the file at once; a missing or faulty file leaves the map empty.
    explicit Config(const std::string &path);
    ~Config();

    // Adds the file's pairs to those held (a repeated key takes the later value).
    // 0 when the whole file was read; -1 for an empty path, a file that cannot be
    // opened or read, or a syntax error, which also empties the whole map.
    int read(const std::string &path);

    // Classifies one NUL-terminated line: 0 a pair (key and value set; the bytes
    // that end the key and the value are overwritten with NULs), 1 blank or
    // comment, 2 syntax error. The line's end is its NUL; length is not used.
    int parse(char *line, int length, std::string &key, std::string &value);

    // Creates or truncates the file and writes one line per pair in key order.
    // 0, or -1 for an empty path or a file that cannot be opened for writing.
    int write(const std::string &path) const;

    // The value of the key, inserted empty when absent.
    std::string &operator[](const std::string &key);
    // The value's leading number (0 when there is none, clamped to the int range);
    // inserts an absent key like operator[].
    int get_int(const std::string &key);
    // True exactly for the value "true"; inserts an absent key like operator[].
    bool get_bool(const std::string &key);
    void unset(const std::string &key);

    // When set, quoted values keep their quotes on read and write adds none.
    void set_preserve(bool preserve);

    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }

    static bool is_key_char(unsigned char c);
    static bool is_value_char(unsigned char c);
    static bool is_space(unsigned char c);

private:
    std::map<std::string, std::string> m_values;
    bool m_preserve = false;
};
