/*
 * Escapes text for HTML and fills the "{}" places of a template in one pass. Each value arrives as
 * a THtmlValue whose constructor has already escaped it, or kept it as markup, so
 * html_from_template copies it without escaping it again.
 */
#include "web/html.h"

#include <stdexcept>

std::string html_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

CHtml html_from_template(const char* sTemplate, size_t nLength,
                         std::initializer_list<THtmlValue> values)
{
    CHtml markup;
    std::string& out = markup.m_sText;
    auto value = values.begin();
    for (size_t i = 0; i < nLength; ++i) {
        // Testing i + 1 first lets a lone '{' at the end be copied as text. Only the template is
        // scanned, so a "{}" inside a value stays literal.
        if (sTemplate[i] == '{' && i + 1 < nLength && sTemplate[i + 1] == '}') {
            if (value == values.end())
                throw std::logic_error(std::string("too few values for ") + sTemplate);
            out += value->str();
            ++value;
            ++i;
            continue;
        }
        out += sTemplate[i];
    }
    if (value != values.end())
        throw std::logic_error(std::string("too many values for ") + sTemplate);
    return markup;
}
