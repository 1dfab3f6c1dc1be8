/*
 * Implements what the ZIP-package cleaners share: building entry names from links inside a
 * package, cleaning selected members through the engine, and the frame that opens, rebuilds and
 * writes a package. clean_package opens the archive once, lets `check` refuse it, and hands a
 * ZipRebuild to `clean`. `clean` is expected to mark each entry in an Entries (drop, replace or
 * keep) and finish with write_out, which sends those choices to the rebuild before clean_package
 * writes it. Failures of the archive or the rebuild become the family's ProcessingError wording,
 * and failures writing the output become OutputError.
 */
#include "metadata/package.h"

#include "metadata/families.h"
#include "metadata/zip_members.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace korvello::metadata {

std::string resolve(std::string_view base, std::string_view target)
{
    // A leading "/" counts from the top and is dropped; otherwise target is joined to base, e.g.
    // "word/" + "../media/a.png" gives "media/a.png".
    std::string const path = target.starts_with('/') ? std::string(target.substr(1))
                                                     : std::string(base) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` lets the last piece, after the final slash or in an empty path, be seen; empty pieces
    // and "." are skipped, and ".." at the top is ignored.
    while (start <= path.size()) {
        auto const end = std::min(path.find('/', start), path.size());
        auto const piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (auto const& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

std::string folder_of(std::string_view part)
{
    auto const slash = part.rfind('/');
    // The folder keeps its trailing slash, so it can be passed straight back to resolve as `base`.
    return slash == std::string_view::npos ? std::string{} : std::string(part.substr(0, slash + 1));
}
std::vector<std::optional<Bytes>>
clean_package_members(Input const& input,
                      std::vector<std::pair<std::size_t, std::string>> const& members,
                      std::vector<std::string>& removed, Findings& findings)
{
    // The results line up with `members` by position.
    auto results = clean_zip_members(input, members, "a document");
    std::vector<std::optional<Bytes>> out(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
        auto const& name = members[m].second;
        auto& result = results[m];
        if (result.error) {
            // The first failure in member order ends the whole document.
            std::rethrow_exception(result.error);
        }
        if (!result.clean) {
            // A member no cleaner takes keeps no output slot, so its entry is copied as it stands.
            removed.push_back(name + ": kept as is");
            continue;
        }
        append_member_labels(removed, name, result.clean->report);
        append_member_findings(findings, name, result.clean->report);
        // While inspecting, labels and findings are still gathered, but no content is returned.
        if (!inspecting()) {
            out[m] = std::move(result.clean->data);
        }
    }
    return out;
}

Entries::Entries(support::ZipRebuild& rebuild) : rebuild_(rebuild), actions_(rebuild.names().size())
{
    for (std::size_t i = 0; i < names().size(); ++i) {
        // emplace never overwrites, so a duplicated name maps to its first index.
        index_.emplace(names()[i], i);  // the first of two entries of one name
    }
}

std::optional<std::size_t> Entries::find(std::string_view name) const
{
    auto const it = index_.find(std::string(name));
    return it == index_.end() ? std::nullopt : std::optional{it->second};
}

XmlDoc Entries::parse(std::size_t i, char const* unreadable) const
{
    auto doc = try_parse_xml(rebuild_.read(i, MAX_EDITED_PART), MAX_EDITED_PART);
    if (!doc) {
        throw ProcessingError(unreadable);
    }
    return doc;
}

void Entries::replace(std::size_t i, Bytes content, bool stored)
{
    auto& a = actions_.at(i);
    a.content = std::move(content);
    a.stored = stored;
}

void Entries::clean_members(Input const& input,
                            std::function<bool(std::string const&)> const& is_member,
                            std::vector<std::string>& removed, Findings& findings)
{
    std::vector<std::pair<std::size_t, std::string>> members;
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        // Dropped entries and entries already edited in memory are skipped, so an edit is never
        // replaced by the engine's copy.
        if (!dropped(i) && !replaced(i) && is_member(names()[i])) {
            members.emplace_back(i, names()[i]);
        }
    }
    auto cleaned = clean_package_members(input, members, removed, findings);
    for (std::size_t m = 0; m < members.size(); ++m) {
        auto const& [i, name] = members[m];
        if (cleaned[m]) {
            replace(i, std::move(*cleaned[m]), store_clean_member(name));
        }
    }
}

void Entries::write_out(std::string_view first)
{
    if (inspecting()) {
        return;
    }
    // No entry has this index: the package has no `first`.
    auto const none = actions_.size();
    // An empty `first`, or a name the package lacks, leaves `head` at `none`, which no entry has.
    auto const head = first.empty() ? none : find(first).value_or(none);
    if (head != none && !dropped(head)) {
        auto& a = actions_[head];
        // With no replacement, the original entry is read again, bounded at 256 bytes, so it can
        // be rewritten stored.
        rebuild_.replace(head, a.content ? std::move(*a.content) : rebuild_.read(head, 256), true);
    }
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        auto& a = actions_[i];
        // `head` was written above, and the rebuild lays entries out in the order they are given.
        if (a.drop || i == head) {
            continue;
        }
        if (a.content) {
            rebuild_.replace(i, std::move(*a.content), a.stored);
        } else {
            rebuild_.keep(i);
        }
    }
}

CleanReport
clean_package(Input const& input, int fd, PackageWords const& words,
              std::function<void(std::vector<std::string> const&)> const& check,
              std::function<std::vector<std::string>(support::ZipRebuild&)> const& clean,
              Findings& findings)
{
    // Members of members share one budget with their siblings.
    auto context = MemberContext::current();
    // A top-level package makes a fresh counter, while a nested one keeps its parent's, so all of
    // them draw on one budget.
    if (!context.spent) {
        context.spent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    MemberScope const scope{context};

    std::vector<std::string> removed;
    try {
        // Opened once: the rebuild reads its directory from this archive, and opens more
        // readers only for the threads that copy its entries.
        auto zip = open_zip(input);
        if (!zip) {
            throw ProcessingError(words.unreadable);
        }
        check(support::entry_names(*zip));  // central-directory order
        // The first call hands over the archive already opened; later calls open new readers.
        support::ZipRebuild rebuild{[&] { return zip ? std::move(zip) : open_zip(input); },
                                    input_size(input)};
        removed = clean(rebuild);
        if (!inspecting()) {
            rebuild.write(fd);
        }
    } catch (support::ZipTooLarge const&) {
        throw ProcessingError(words.too_large);
    } catch (support::ZipRebuild::Damaged const&) {
        // A bomb, a lying size or a bad checksum: a damaged document, not an unexpected fault.
        throw ProcessingError(words.unreadable);
    } catch (OutputError const&) {
        // Passed on unchanged, ahead of the system_error handler below.
        throw;
    } catch (std::system_error const& e) {
        // Any other system error is reported as a failure to write the copy, carrying its error
        // code.
        throw OutputError(e.code().value());
    }
    return container_report(words.type, std::move(removed), words.nothing, findings.take());
}

CleanReport container_report(std::string type, std::vector<std::string> removed,
                             std::string_view nothing, std::vector<Finding> found)
{
    // Members kept as they are were not cleaned, but nothing was removed from them either.
    if (!removed.empty() && std::all_of(removed.begin(), removed.end(), is_kept_label)) {
        removed.insert(removed.begin(), std::string(nothing));
        return CleanReport{std::move(type), std::move(removed), true, std::move(found)};
    }
    // An empty `removed` also comes here, so report_of decides what an untouched package reports.
    auto report = report_of(std::move(type), std::move(removed), nothing);
    report.found = std::move(found);
    return report;
}

}  // namespace korvello::metadata
