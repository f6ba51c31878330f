// Markup for the page, escaped by construction: it is made only by html()
// from a literal template, and every value put into a template is escaped
// unless it is itself markup made so. A value cannot be forgotten.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// Text made safe inside HTML elements and quoted attributes.
std::string html_escape(const std::string& text);

class THtmlValue;

class CHtml
{
  public:
    CHtml() = default;
    const std::string& str() const { return m_sText; }
    bool empty() const { return m_sText.empty(); }
    CHtml& operator+=(const CHtml& more)
    {
        m_sText += more.m_sText;
        return *this;
    }

  private:
    friend CHtml html_from_template(const char* sTemplate, size_t nLength,
                                    std::initializer_list<THtmlValue> values);
    std::string m_sText;
};

// One value for a template: text and numbers escaped, markup as it is.
class THtmlValue
{
  public:
    THtmlValue(const std::string& text) : m_sText(html_escape(text)) {}
    THtmlValue(const char* text) : m_sText(html_escape(text)) {}
    THtmlValue(int n) : m_sText(std::to_string(n)) {}
    THtmlValue(unsigned n) : m_sText(std::to_string(n)) {}
    THtmlValue(long n) : m_sText(std::to_string(n)) {}
    THtmlValue(unsigned long n) : m_sText(std::to_string(n)) {}
    THtmlValue(const CHtml& markup) : m_sText(markup.str()) {}
    const std::string& str() const { return m_sText; }

  private:
    std::string m_sText;
};

CHtml html_from_template(const char* sTemplate, size_t nLength,
                         std::initializer_list<THtmlValue> values);

// The template with each "{}" replaced by the next of `values`, escaped.
// Only a literal is taken as a template. Throws std::logic_error when the
// values are fewer or more than the places for them.
template <size_t N>
CHtml html(const char (&sTemplate)[N], std::initializer_list<THtmlValue> values = {})
{
    return html_from_template(sTemplate, N - 1, values);
}

// The pieces one after the other, `separator` between them.
template <size_t N> CHtml html_join(const std::vector<CHtml>& pieces, const char (&separator)[N])
{
    CHtml all;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            all += html(separator);
        all += pieces[i];
    }
    return all;
}
