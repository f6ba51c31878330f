/*
 * Parses a JSON text strictly into a tree of TJsonValue by recursive descent. parse_json checks
 * the size and runs a CJsonReader, whose read_value picks a reader by the first byte; objects and
 * arrays call it again for what they hold. All readers share the position m_nPos: each starts on
 * the first byte of its item and on success leaves the position just behind it. A failure goes
 * through fail(), which records the reason at the current position, and the false return is passed
 * straight up. Numbers stay as their literal text, and json_unsigned converts them on demand.
 */
#include "json_reader.h"

#include <set>

namespace {

// Good for one read: the position is not reset. The text and sError are held by reference and must
// outlive the reader.
class CJsonReader
{
  public:
    CJsonReader(const std::string& text, std::string& sError) : m_text(text), m_sError(sError) {}

    bool read(TJsonValue& value)
    {
        skip_space();
        if (!read_value(value, 0))
            return false;
        skip_space();
        // Only white space may follow the value, so "{} x" is refused.
        if (m_nPos != m_text.size())
            return fail("text after the value");
        return true;
    }

  private:
    bool at_end() const { return m_nPos >= m_text.size(); }
    // Makes no bounds check of its own; callers make sure that a byte is left.
    char peek() const { return m_text[m_nPos]; }

    // Records the reason with the line and column of the current byte.
    bool fail(const std::string& why)
    {
        // The place is counted from the start of the text, only when something has failed. Columns
        // count bytes, so a two-byte UTF-8 character before the error adds two. Callers that have
        // read past the culprit move m_nPos back before they call.
        size_t nLine = 1;
        size_t nColumn = 1;
        for (size_t i = 0; i < m_nPos && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++nLine;
                nColumn = 1;
            } else {
                ++nColumn;
            }
        }
        m_sError =
            "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn) + ": " + why;
        return false;
    }

    // Takes exactly the four white space bytes JSON allows; anything else, a comment included, is
    // left for the caller to refuse.
    void skip_space()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_nPos;
    }

    // Near the end of the text compare() sees a shorter piece, so "tru" fails without reading past
    // the end. What follows the word is not looked at here: in "truex" the caller meets the "x"
    // and refuses it.
    bool take_word(const char* sWord)
    {
        size_t n = std::char_traits<char>::length(sWord);
        if (m_text.compare(m_nPos, n, sWord) != 0)
            return fail(std::string("expected ") + sWord);
        m_nPos += n;
        return true;
    }

    // nDepth is the number of objects and arrays around this value, 0 at the top. Only a container
    // adds one: in "[[1]]" the arrays are read at depths 1 and 2, and the number adds none.
    bool read_value(TJsonValue& value, int nDepth)
    {
        if (at_end())
            return fail("the text ends where a value should be");
        value = TJsonValue();
        switch (peek()) {
        case '{':
            return read_object(value, nDepth + 1);
        case '[':
            return read_array(value, nDepth + 1);
        case '"':
            value.kind = TJsonValue::String;
            return read_string(value.sText);
        case 't':
            value.kind = TJsonValue::True;
            return take_word("true");
        case 'f':
            value.kind = TJsonValue::False;
            return take_word("false");
        case 'n':
            value.kind = TJsonValue::Null;
            return take_word("null");
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                value.kind = TJsonValue::Number;
                return read_number(value.sText);
            }
            return fail("unexpected character where a value should be");
        }
    }

    bool read_object(TJsonValue& value, int nDepth)
    {
        // Checked before descending, which bounds the recursion and with it the stack a hostile or
        // broken text can use up.
        if (nDepth > Json_MaxDepth)
            return fail("nested deeper than " + std::to_string(Json_MaxDepth) + " levels");
        value.kind = TJsonValue::Object;
        ++m_nPos; // '{'
        skip_space();
        // The empty object is accepted only here. After a comma the loop insists on a name, so
        // {"a":1,} is refused.
        if (!at_end() && peek() == '}') {
            ++m_nPos;
            return true;
        }
        std::set<std::string> keys;
        for (;;) {
            skip_space();
            if (at_end())
                return fail("the text ends inside an object");
            if (peek() != '"')
                return fail("expected a member name in quotes");
            std::string key;
            size_t nKeyAt = m_nPos;
            if (!read_string(key))
                return false;
            if (!keys.insert(key).second) {
                m_nPos = nKeyAt;
                return fail("\"" + key + "\" is given twice");
            }
            skip_space();
            if (at_end() || peek() != ':')
                return fail("expected ':' after a member name");
            ++m_nPos;
            skip_space();
            // The member is added first and its value read in place, which avoids copying a whole
            // subtree. Deeper calls append to that value's own lists, so the reference stays good.
            value.members.emplace_back(key, TJsonValue());
            if (!read_value(value.members.back().second, nDepth))
                return false;
            skip_space();
            if (at_end())
                return fail("the text ends inside an object");
            if (peek() == '}') {
                ++m_nPos;
                return true;
            }
            if (peek() != ',')
                return fail("expected ',' or '}' in an object");
            ++m_nPos;
        }
    }

    bool read_array(TJsonValue& value, int nDepth)
    {
        if (nDepth > Json_MaxDepth)
            return fail("nested deeper than " + std::to_string(Json_MaxDepth) + " levels");
        value.kind = TJsonValue::Array;
        ++m_nPos; // '['
        skip_space();
        // As with objects, an empty array is taken only here; in "[1,]" the loop calls read_value
        // on the "]", which fails.
        if (!at_end() && peek() == ']') {
            ++m_nPos;
            return true;
        }
        for (;;) {
            skip_space();
            value.items.emplace_back();
            if (!read_value(value.items.back(), nDepth))
                return false;
            skip_space();
            if (at_end())
                return fail("the text ends inside an array");
            if (peek() == ']') {
                ++m_nPos;
                return true;
            }
            if (peek() != ',')
                return fail("expected ',' or ']' in an array");
            ++m_nPos;
        }
    }

    // Takes the longest number the JSON grammar allows and leaves the rest: of "1.2.3" it takes
    // "1.2", and the caller then trips over the second point.
    bool read_number(std::string& literal)
    {
        size_t nStart = m_nPos;
        // Skips a run of digits and tells whether there was at least one.
        auto digits = [&]() {
            size_t nFrom = m_nPos;
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_nPos;
            return m_nPos > nFrom;
        };
        if (peek() == '-')
            ++m_nPos;
        // A leading zero must be the whole integer part: "0", "0.5" and "0e1" pass, "01" does not.
        if (!at_end() && peek() == '0') {
            ++m_nPos;
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return fail("a number with a leading zero");
        } else if (!digits()) {
            return fail("expected a digit");
        }
        if (!at_end() && peek() == '.') {
            ++m_nPos;
            if (!digits())
                return fail("expected a digit after the decimal point");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++m_nPos;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_nPos;
            if (!digits())
                return fail("expected a digit in the exponent");
        }
        // The length is known only after the scan, so the position is set back to make the reason
        // point at the number's start.
        if (m_nPos - nStart > Json_MaxNumber) {
            m_nPos = nStart;
            return fail("a number longer than " + std::to_string(Json_MaxNumber) + " characters");
        }
        literal = m_text.substr(nStart, m_nPos - nStart);
        return true;
    }

    // Four hex digits of a \u escape.
    bool read_hex4(unsigned& code)
    {
        code = 0;
        // The position moves with each digit, so a failure points at the offending character.
        for (int i = 0; i < 4; ++i, ++m_nPos) {
            if (at_end())
                return fail("the text ends inside a \\u escape");
            char c = peek();
            unsigned nDigit;
            if (c >= '0' && c <= '9')
                nDigit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                nDigit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                nDigit = static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("a \\u escape wants four hex digits");
            code = code * 16 + nDigit;
        }
        return true;
    }

    // Expects a code up to 0x10FFFF that is not a surrogate; read_escape rules out the others.
    // U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool read_escape(std::string& out)
    {
        ++m_nPos; // '\\'
        if (at_end())
            return fail("the text ends inside an escape");
        char c = peek();
        ++m_nPos;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            // The character was already consumed, so step back to make the reason point at it.
            --m_nPos;
            return fail("an unknown escape");
        }
        unsigned code = 0;
        if (!read_hex4(code))
            return false;
        // A low surrogate is valid only as the second half of a pair, which is consumed below, so
        // meeting one here means it stands alone.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return fail("a low surrogate escape without a high one before it");
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (m_text.compare(m_nPos, 2, "\\u") != 0)
                return fail("a high surrogate escape without a low one after it");
            m_nPos += 2;
            if (!read_hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail("a high surrogate escape without a low one after it");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    // Length of the well-formed UTF-8 sequence at the current byte (no
    // overlong forms, no surrogates, nothing above U+10FFFF); 0 when it is
    // not one.
    size_t utf8_length() const
    {
        // The caller has made sure that at least one byte is left, so p[0] may be read.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_text.data()) + m_nPos;
        size_t nLeft = m_text.size() - m_nPos;
        unsigned char b = p[0];
        size_t n;
        unsigned char nLow = 0x80;
        unsigned char nHigh = 0xBF;
        // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes; none of
        // them can begin a sequence, so they end in the 0 below.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            // Only the second byte has a narrower range: after E0 a value below A0 would be
            // overlong, after ED one above 9F would be a surrogate.
            if (b == 0xE0)
                nLow = 0xA0;
            else if (b == 0xED)
                nHigh = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            // After F0 a value below 90 would be overlong, after F4 one above 8F would pass
            // U+10FFFF.
            if (b == 0xF0)
                nLow = 0x90;
            else if (b == 0xF4)
                nHigh = 0x8F;
        } else {
            return 0;
        }
        // The length is tested first, so a sequence cut off by the end of the text is refused
        // before its missing bytes are read.
        if (nLeft < n || p[1] < nLow || p[1] > nHigh)
            return 0;
        for (size_t i = 2; i < n; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return 0;
        return n;
    }

    bool read_string(std::string& out)
    {
        ++m_nPos; // '"'
        out.clear();
        for (;;) {
            if (at_end())
                return fail("the text ends inside a string");
            // Where char is signed, bytes from 0x80 up would be negative and be taken for control
            // characters below; the cast prevents that.
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++m_nPos;
                return true;
            }
            if (c == '\\') {
                if (!read_escape(out))
                    return false;
            } else if (c < 0x20) {
                return fail("a control character in a string");
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++m_nPos;
            } else {
                size_t n = utf8_length();
                if (n == 0)
                    return fail("invalid UTF-8 in a string");
                out.append(m_text, m_nPos, n);
                m_nPos += n;
            }
        }
    }

    const std::string& m_text;
    std::string& m_sError;
    size_t m_nPos = 0;
};

} // namespace

// Searches in text order. Null means there is no such member, which is also the answer for a value
// that is not an object. The pointer refers into this value and lasts only as long as its members
// are unchanged.
const TJsonValue* TJsonValue::member(const std::string& key) const
{
    for (const auto& entry : members)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

bool parse_json(const std::string& text, TJsonValue& value, std::string& sError)
{
    if (text.size() > Json_MaxText) {
        sError = "larger than " + std::to_string(Json_MaxText) + " bytes";
        return false;
    }
    // Parsed into a local, so a failure halfway leaves the caller's `value` as it was.
    TJsonValue result;
    CJsonReader reader(text, sError);
    if (!reader.read(result))
        return false;
    value = std::move(result);
    return true;
}

// Accepts plain digits only: "-0", "1.0" and "1e3" are valid JSON numbers but are refused here.
// `n` is written only on success.
bool json_unsigned(const TJsonValue& value, unsigned long nMax, unsigned long& n)
{
    const std::string& s = value.sText;
    if (value.kind != TJsonValue::Number || s.empty() || s.size() > 20 ||
        s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long nValue = 0;
    for (char c : s) {
        // With nMax 255, "300" is refused at 30, before its last digit is added, since 30 is above
        // 25; "256" passes this test at 25 and is refused by the next one.
        if (nValue > nMax / 10)
            return false;
        nValue = nValue * 10 + static_cast<unsigned>(c - '0');
        if (nValue > nMax)
            return false;
    }
    n = static_cast<unsigned long>(nValue);
    return true;
}
