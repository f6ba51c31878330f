#include "cli/help_format.h"

#include <algorithm>
#include <unistd.h>

#include "base/terminal_text.h"
#include "cli/exit_status.h"

namespace {

// Columns of the left column of options and subcommands, indent included.
const size_t nLeftColumn = 30;

// The subcommand's name as its help line and the exit-status table name it:
// "image diff", "backup"; "" for the program itself.
std::string command_path(const CLI::App* app)
{
    std::string path;
    for (const CLI::App* a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

void finish_help(CLI::App& app, const std::shared_ptr<CHelpFormatter>& formatter)
{
    app.formatter(formatter);
    std::string footer = app.get_footer();
    app.footer((footer.empty() ? "" : footer + "\n\n") + exit_status_table(command_path(&app)));
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        // A command of subcommands (image) ends as the one it runs.
        if (sub->get_subcommands([](CLI::App*) { return true; }).empty())
            finish_help(*sub, formatter);
        else
            for (CLI::App* leaf : sub->get_subcommands([](CLI::App*) { return true; }))
                finish_help(*leaf, formatter);
        sub->formatter(formatter);
    }
}

} // namespace

size_t help_width()
{
    size_t nColumns = terminal_columns(STDOUT_FILENO);
    return nColumns == 0 ? 80 : std::max<size_t>(nColumns, 40);
}

CHelpFormatter::CHelpFormatter(size_t nWidth) : m_nWidth(nWidth) {}

std::string CHelpFormatter::two_columns(const std::string& left, const std::string& text) const
{
    std::string line = "  " + left;
    std::string indent(nLeftColumn, ' ');
    if (text.empty())
        return line + "\n";
    // A long left column stands on a line of its own.
    if (line.size() + 2 > nLeftColumn)
        line += "\n" + indent;
    else
        line += std::string(nLeftColumn - line.size(), ' ');
    size_t nRight = m_nWidth > nLeftColumn + 20 ? m_nWidth - nLeftColumn : 20;
    std::string body = wrap_text(text, nRight, 0);
    for (size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        body.insert(at + 1, indent);
    return line + body + "\n";
}

std::string CHelpFormatter::make_option(const CLI::Option* opt, bool fPositional) const
{
    return two_columns(make_option_name(opt, fPositional) + make_option_opts(opt),
                       make_option_desc(opt));
}

std::string CHelpFormatter::make_option_opts(const CLI::Option* opt) const
{
    std::string text;
    if (opt->get_positional())
        return opt->get_expected_max() > 1 ? "..." : "";
    if (opt->get_type_size() != 0) {
        // The word the option was given; a range or check after it is said
        // in the description, not as "INT in [1 - 256]".
        // A ':' within brackets is the word's own ("HOST[:PORT]").
        std::string type = opt->get_type_name();
        size_t nEnd = 0;
        for (int nDepth = 0; nEnd < type.size(); ++nEnd) {
            nDepth += type[nEnd] == '[' ? 1 : type[nEnd] == ']' ? -1 : 0;
            if (type[nEnd] == ':' && nDepth <= 0)
                break;
        }
        text += " " + type.substr(0, nEnd);
    }
    if (opt->get_required())
        text += " (required)";
    return text;
}

std::string CHelpFormatter::make_option_usage(const CLI::Option* opt) const
{
    std::string name = opt->get_name(true, false) + (opt->get_expected_max() > 1 ? "..." : "");
    return opt->get_required() ? name : "[" + name + "]";
}

std::string CHelpFormatter::make_description(const CLI::App* app) const
{
    std::string text = app->get_description();
    return text.empty() ? text : wrap_text(text, m_nWidth, 0) + "\n";
}

std::string CHelpFormatter::make_subcommand(const CLI::App* sub) const
{
    return two_columns(sub->get_display_name(true), sub->get_description());
}

std::string CHelpFormatter::make_footer(const CLI::App* app) const
{
    std::string text = app->get_footer();
    // A line of the exit-status table continues under its meaning.
    return text.empty() ? text : wrap_text(text, m_nWidth, 6) + "\n";
}

void finish_help(CLI::App& app)
{
    finish_help(app, std::make_shared<CHelpFormatter>(help_width()));
}
