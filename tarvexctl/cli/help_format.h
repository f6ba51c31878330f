// The help of tarvexctl and of each subcommand, for a person: an option's
// value named by a word (N, SECONDS, FILE, DURATION), the text wrapped to
// the terminal (80 columns elsewhere), and each subcommand's own exit
// statuses at its end, from the one table of cli/exit_status.
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

class CHelpFormatter : public CLI::Formatter
{
  public:
    explicit CHelpFormatter(size_t nWidth);

    std::string make_option(const CLI::Option* opt, bool fPositional) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_option_usage(const CLI::Option* opt) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_footer(const CLI::App* app) const override;

  private:
    // "  LEFT   text wrapped in the right column".
    std::string two_columns(const std::string& left, const std::string& text) const;

    size_t m_nWidth;
};

// The width help is wrapped to: the terminal's, when standard output is
// one, else 80; never under 40.
size_t help_width();

// Gives `app` and each of its subcommands (set up before) the formatter
// and, after a subcommand's own footer, its exit statuses; the program
// itself gets those of its own options.
void finish_help(CLI::App& app);
