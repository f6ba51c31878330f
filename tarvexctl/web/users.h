// Who may read the web page when it is served beyond this host: a private
// file of "name:HASH" lines, the hashes crypt(3)'s (openssl passwd -6), and
// the check of an HTTP Basic "Authorization" header against it.
#pragma once

#include <map>
#include <string>
#include <vector>

class CUsers
{
  public:
    // Reads the users from `path`: a private file (read_private_file's
    // rules), one "name:HASH" a line, blank lines and # comments allowed.
    // False with every fault, one line each, in `errors` (a line that is
    // not name:HASH, a hash crypt(3) does not know, a name twice, no user).
    bool load(const std::string& path, std::vector<std::string>& errors);
    // Parses the same from text (`sWhere` names it in the faults).
    bool parse(const std::string& text, const std::string& sWhere,
               std::vector<std::string>& errors);

    // True when `authorization` (the header's value) is "Basic" with a
    // known name and its password; the name goes to `sUser`. A name not
    // known costs a hash too, and the hashes are compared in constant time:
    // neither time nor answer says whether the name or the password was
    // wrong.
    bool check(const std::string& authorization, std::string& sUser) const;

  private:
    std::map<std::string, std::string> m_hashes;
    std::string m_decoy; // hashed in place of an unknown name's hash
};
