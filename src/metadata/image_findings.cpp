// Images' findings: EXIF (maker notes included), IPTC and XMP as Exiv2 reads them, and PNG
// text. Exiv2 reads a copy of the file in memory; whatever it throws, or a file it does not
// know, leaves the findings as they are.
#include "metadata/image_findings.h"

#include "metadata/codec/formats.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

namespace korvello::metadata {
namespace {

// How a matched value is reported: Value adds the text as it is, Time passes it through shown_time
// first, and Identifier only notes under its label that an id is present, without its value.
enum class Kind { Value, Time, Identifier };

// One row of RULES: the group and display name a key's values go under. Rules built by
// pattern_rule leave key empty, as they are never looked up by key.
struct Rule {
    std::string_view key;  // "Exif:<tag>", "Iptc:<tag>" or the XMP key
    Group group;
    // Empty for identifiers, whose value is never added.
    std::string_view name;
    Kind kind = Kind::Value;
};

// clang-format off
constexpr Rule RULES[] = {
    {"Exif:GPSAltitude",            Group::Location, "Altitude"},
    {"Exif:GPSAreaInformation",     Group::Location, "Area"},
    {"Exif:GPSDateStamp",           Group::Times,    "GPS date"},
    {"Exif:Make",                   Group::Device,   "Make"},
    {"Exif:Model",                  Group::Device,   "Model"},
    {"Exif:LensMake",               Group::Device,   "Lens make"},
    {"Exif:LensModel",              Group::Device,   "Lens"},
    {"Exif:LensSerialNumber",       Group::Device,   "Lens serial number"},
    {"Exif:Software",               Group::Device,   "Software"},
    {"Exif:HostComputer",           Group::Device,   "Computer"},
    {"Exif:ProcessingSoftware",     Group::Device,   "Software"},
    {"Exif:Artist",                 Group::People,   "Artist"},
    {"Exif:Copyright",              Group::People,   "Copyright"},
    {"Exif:CameraOwnerName",        Group::People,   "Owner"},
    {"Exif:XPAuthor",               Group::People,   "Author"},
    {"Exif:DateTime",               Group::Times,    "Modified",  Kind::Time},
    {"Exif:DateTimeOriginal",       Group::Times,    "Taken",     Kind::Time},
    {"Exif:DateTimeDigitized",      Group::Times,    "Digitized", Kind::Time},
    {"Exif:ImageUniqueID",          Group::Other,    "",          Kind::Identifier},
    {"Exif:ImageDescription",       Group::Other,    "Description"},
    {"Exif:UserComment",            Group::Other,    "Comment"},
    {"Exif:XPComment",              Group::Other,    "Comment"},
    {"Exif:XPTitle",                Group::Other,    "Title"},
    {"Exif:XPSubject",              Group::Other,    "Subject"},
    {"Exif:XPKeywords",             Group::Other,    "Keywords"},
    {"Iptc:Byline",                 Group::People,   "By-line"},
    {"Iptc:BylineTitle",            Group::People,   "By-line title"},
    {"Iptc:Credit",                 Group::People,   "Credit"},
    {"Iptc:Copyright",              Group::People,   "Copyright"},
    {"Iptc:Contact",                Group::People,   "Contact"},
    {"Iptc:Writer",                 Group::People,   "Writer"},
    {"Iptc:City",                   Group::Location, "City"},
    {"Iptc:SubLocation",            Group::Location, "Place"},
    {"Iptc:ProvinceState",          Group::Location, "Province or state"},
    {"Iptc:CountryName",            Group::Location, "Country"},
    {"Iptc:CountryCode",            Group::Location, "Country code"},
    {"Iptc:DateCreated",            Group::Times,    "Created date"},
    {"Iptc:TimeCreated",            Group::Times,    "Created time"},
    {"Iptc:DigitizationDate",       Group::Times,    "Digitized date"},
    {"Iptc:Caption",                Group::Other,    "Caption"},
    {"Iptc:Headline",               Group::Other,    "Headline"},
    {"Iptc:ObjectName",             Group::Other,    "Title"},
    {"Iptc:Keywords",               Group::Other,    "Keywords"},
    {"Xmp.dc.creator",              Group::People,   "Creator"},
    {"Xmp.dc.rights",               Group::People,   "Rights"},
    {"Xmp.xmpRights.Owner",         Group::People,   "Owner"},
    {"Xmp.photoshop.AuthorsPosition", Group::People, "Creator's job title"},
    {"Xmp.photoshop.Credit",        Group::People,   "Credit"},
    {"Xmp.aux.OwnerName",           Group::People,   "Owner"},
    {"Xmp.exifEX.CameraOwnerName",  Group::People,   "Owner"},
    {"Xmp.tiff.Artist",             Group::People,   "Artist"},
    {"Xmp.photoshop.City",          Group::Location, "City"},
    {"Xmp.photoshop.State",         Group::Location, "Province or state"},
    {"Xmp.photoshop.Country",       Group::Location, "Country"},
    {"Xmp.iptc.Location",           Group::Location, "Place"},
    {"Xmp.iptc.CountryCode",        Group::Location, "Country code"},
    {"Xmp.exif.GPSAltitude",        Group::Location, "Altitude"},
    {"Xmp.tiff.Make",               Group::Device,   "Make"},
    {"Xmp.tiff.Model",              Group::Device,   "Model"},
    {"Xmp.tiff.Software",           Group::Device,   "Software"},
    {"Xmp.xmp.CreatorTool",         Group::Device,   "Software"},
    {"Xmp.pdf.Producer",            Group::Device,   "Software"},
    {"Xmp.aux.SerialNumber",        Group::Device,   "Serial number"},
    {"Xmp.exifEX.BodySerialNumber", Group::Device,   "Serial number"},
    {"Xmp.aux.Lens",                Group::Device,   "Lens"},
    {"Xmp.exifEX.LensModel",        Group::Device,   "Lens"},
    {"Xmp.aux.LensSerialNumber",    Group::Device,   "Lens serial number"},
    {"Xmp.exifEX.LensSerialNumber", Group::Device,   "Lens serial number"},
    {"Xmp.xmp.CreateDate",          Group::Times,    "Created",   Kind::Time},
    {"Xmp.xmp.ModifyDate",          Group::Times,    "Modified",  Kind::Time},
    {"Xmp.xmp.MetadataDate",        Group::Times,    "Metadata changed", Kind::Time},
    {"Xmp.photoshop.DateCreated",   Group::Times,    "Created",   Kind::Time},
    {"Xmp.exif.DateTimeOriginal",   Group::Times,    "Taken",     Kind::Time},
    {"Xmp.exif.DateTimeDigitized",  Group::Times,    "Digitized", Kind::Time},
    {"Xmp.tiff.DateTime",           Group::Times,    "Modified",  Kind::Time},
    {"Xmp.dc.title",                Group::Other,    "Title"},
    {"Xmp.dc.description",          Group::Other,    "Description"},
    {"Xmp.dc.subject",              Group::Other,    "Keywords"},
    {"Xmp.pdf.Keywords",            Group::Other,    "Keywords"},
};

// The tags a TIFF's own directory needs to hold its pixels: structure, not metadata.
constexpr std::uint16_t TIFF_STRUCTURE[] = {
    0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A,
    0x0111, 0x0112, 0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011A, 0x011B, 0x011C, 0x0122,
    0x0123, 0x0124, 0x0125, 0x0128, 0x0129, 0x012D, 0x013D, 0x013E, 0x013F, 0x0140, 0x0142, 0x0143,
    0x0144, 0x0145, 0x0146, 0x0147, 0x014C, 0x014D, 0x0150, 0x0151, 0x0152, 0x0153, 0x0154,
    0x0155, 0x015B, 0x0211, 0x0212, 0x0213, 0x0214,
};
// clang-format on

// The Exiv2 tags that only point at other directories.
bool is_pointer(Exiv2::Exifdatum const& md)
{
    auto const tag = md.tag();
    // Only the first directory, which Exiv2 groups as Image, is checked, so the same tag numbers
    // in any other group are still counted as tags.
    return md.groupName() == "Image" && (tag == 0x8769 || tag == 0x8825 || tag == 0xA005);
}

bool is_tiff_structure(Exiv2::Exifdatum const& md)
{
    // Exiv2 names a TIFF's directories "Image", "Thumbnail" (the second), "Image2"... and
    // their sub-directories "SubImage1"...: in a TIFF every one of them is a page.
    auto const group = md.groupName();
    // Groups such as Photo or GPSInfo are never structure, even where a tag number is on the list.
    if (!group.starts_with("Image") && !group.starts_with("SubImage") && group != "Thumbnail") {
        return false;
    }
    return std::find(std::begin(TIFF_STRUCTURE), std::end(TIFF_STRUCTURE), md.tag()) !=
           std::end(TIFF_STRUCTURE);
}

// Linear scan that returns the first row whose key matches; the pointer is into the static table,
// so it stays valid after the call.
Rule const* rule_for(std::string_view key)
{
    for (auto const& rule : RULES) {
        if (rule.key == key) {
            return &rule;
        }
    }
    return nullptr;
}

// The rule for a tag no row names: a maker note's serial numbers and owners, XMP media
// management ids and the ids of an XMP history.
std::optional<Rule> pattern_rule(std::string_view family, std::string_view tag)
{
    // Matches are substrings of the tag name. LensSerialNumber is tested before SerialNumber,
    // which it contains, so a lens's number is not reported as the body's.
    if (tag.find("LensSerialNumber") != std::string_view::npos) {
        return Rule{{}, Group::Device, "Lens serial number"};
    }
    if (tag.find("SerialNumber") != std::string_view::npos) {
        return Rule{{}, Group::Device, "Serial number"};
    }
    if (tag.find("OwnerName") != std::string_view::npos) {
        return Rule{{}, Group::People, "Owner"};
    }
    // Only XMP tags ending in ID or Id, such as DocumentID, become identifiers; EXIF tags with
    // those endings fall through to the count of others.
    if (family == "Xmp" && (tag.ends_with("ID") || tag.ends_with("Id"))) {
        return Rule{{}, Group::Other, "", Kind::Identifier};
    }
    return std::nullopt;
}

// Degrees from EXIF's three rationals and their reference letter.
std::optional<double> exif_degrees(Exiv2::ExifData const& exif, char const* key, char const* ref)
{
    auto const it = exif.findKey(Exiv2::ExifKey(key));
    // A missing key or an empty value gives no coordinate, so no position is reported.
    if (it == exif.end() || it->count() < 1) {
        return std::nullopt;
    }
    double value = 0;
    double scale = 1;
    // At most three values are read, each divided by 60 more than the last: 51, 30 and 5 give 51 +
    // 0.5 + 0.00139 = 51.50139. A part that is not finite drops the whole coordinate.
    for (long i = 0; i < std::min<long>(it->count(), 3); ++i) {
        auto const part = it->toFloat(i);
        if (!std::isfinite(part)) {
            return std::nullopt;
        }
        value += part / scale;
        scale *= 60;
    }
    // Without a reference the value stays positive; only S or W make it negative.
    auto const r = exif.findKey(Exiv2::ExifKey(ref));
    if (r != exif.end()) {
        auto const letter = r->toString();
        if (letter == "S" || letter == "W") {
            value = -value;
        }
    }
    return value;
}

// Degrees from XMP's "51,30.081N" or "51,30,5N".
std::optional<double> xmp_degrees(std::string const& text)
{
    // The emptiness check comes first because back() on an empty string is undefined.
    if (text.empty()) {
        return std::nullopt;
    }
    char const hemisphere = text.back();
    double value = 0;
    double scale = 1;
    std::size_t at = 0;
    // For 51,30.081N, stod reads 51 and stops at the comma, which is skipped, then reads 30.081
    // and stops at N, giving 51 + 30.081 / 60 = 51.50135. The size bound keeps the final letter
    // from being parsed, and scale stops the loop after three parts.
    while (at < text.size() - 1 && scale <= 3600) {
        std::size_t used = 0;
        double part = 0;
        try {
            part = std::stod(text.substr(at), &used);
        } catch (...) {
            return std::nullopt;
        }
        value += part / scale;
        scale *= 60;
        at += used;
        // Anything other than a comma after a number ends the parse.
        if (at < text.size() && text[at] == ',') {
            ++at;
        } else {
            break;
        }
    }
    // The last character is taken as the hemisphere whatever it is; any letter other than S or W
    // leaves the value positive.
    if (hemisphere == 'S' || hemisphere == 'W') {
        value = -value;
    }
    return std::isfinite(value) ? std::optional{value} : std::nullopt;
}

// Fixed five decimals joined by a comma and a space, such as "51.50135, -0.12345"; snprintf cuts
// the text to fit the buffer.
std::string position(double latitude, double longitude)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.5f, %.5f", latitude, longitude);
    return text;
}

// The label is passed on to every kind, but only Time and Value add the value itself.
void add_by_rule(Findings& findings, std::string_view label, Rule const& rule,
                 std::string const& value)
{
    switch (rule.kind) {
    case Kind::Identifier:
        findings.identifier(label);
        break;
    case Kind::Time:
        findings.add(label, rule.group, rule.name, shown_time(value));
        break;
    case Kind::Value:
        findings.add(label, rule.group, rule.name, value);
        break;
    }
}

// Latitude and longitude are held back until every entry is seen and added once, as a pair under
// gps_label, only if both parse. Entries that match no rule are only counted and handed to
// findings.others under label.
void find_xmp_data(Exiv2::XmpData const& xmp, std::string_view label, Findings& findings,
                   std::string_view gps_label)
{
    std::size_t others = 0;
    std::optional<double> latitude, longitude;
    for (auto const& md : xmp) {
        auto const key = md.key();
        if (key == "Xmp.exif.GPSLatitude") {
            latitude = xmp_degrees(md.toString());
            continue;
        }
        if (key == "Xmp.exif.GPSLongitude") {
            longitude = xmp_degrees(md.toString());
            continue;
        }
        auto const* rule = rule_for(key);
        // The pattern is tried only when the table has no row; rule may then point into pattern,
        // which lives only for this iteration, so it is used only inside it.
        auto const pattern = rule ? std::nullopt : pattern_rule("Xmp", md.tagName());
        if (!rule && pattern) {
            rule = &*pattern;
        }
        if (!rule) {
            ++others;
            continue;
        }
        // An array adds one finding per item, up to 16; a count of 0 still makes one pass with the
        // whole string. An identifier stops after its first item, so a list of ids is noted once
        // per entry.
        auto const n = std::max<long>(md.count(), 1);
        for (long i = 0; i < n && i < 16; ++i) {
            add_by_rule(findings, label, *rule, n == 1 ? md.toString() : md.toString(i));
            if (rule->kind == Kind::Identifier) {
                break;
            }
        }
    }
    if (latitude && longitude) {
        findings.add(gps_label, Group::Location, "Latitude, longitude",
                     position(*latitude, *longitude));
    }
    findings.others(label, others);
}

void find_exif(Exiv2::ExifData& exif, bool tiff, Findings& findings, ImageLabels& labels)
{
    // tags also counts the GPS coordinate tags skipped below, so the EXIF count in the report
    // includes them.
    std::size_t others = 0, gps_others = 0, tags = 0;
    bool gps = false;
    for (auto const& md : exif) {
        // tiff is true only when Exiv2 read the file as a TIFF, the one format where these
        // directory tags describe the picture itself.
        if (is_pointer(md) || (tiff && is_tiff_structure(md))) {
            continue;
        }
        ++tags;
        auto const tag = md.tagName();
        if (md.groupName() == "GPSInfo") {
            gps = true;
            // The four coordinate tags are joined into one finding after the loop, so they are not
            // reported on their own, though they still mark GPS as present.
            if (tag == "GPSLatitude" || tag == "GPSLongitude" || tag == "GPSLatitudeRef" ||
                tag == "GPSLongitudeRef") {
                continue;
            }
        }
        auto const* rule = rule_for("Exif:" + tag);
        auto const pattern = rule ? std::nullopt : pattern_rule("Exif", tag);
        if (!rule && pattern) {
            rule = &*pattern;
        }
        bool const in_gps = md.groupName() == "GPSInfo";
        auto const label = in_gps ? GPS_LABEL : EXIF_LABEL;
        if (!rule) {
            ++(in_gps ? gps_others : others);
            continue;
        }
        // Times keep Exiv2's raw text for shown_time to parse; other values use print, which
        // renders the tag readably and is given the whole ExifData for context.
        add_by_rule(findings, label, *rule,
                    rule->kind == Kind::Time ? md.toString() : md.print(&exif));
    }
    auto const latitude =
        exif_degrees(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    auto const longitude =
        exif_degrees(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    if (latitude && longitude) {
        findings.add(GPS_LABEL, Group::Location, "Latitude, longitude",
                     position(*latitude, *longitude));
    }
    findings.others(EXIF_LABEL, others);
    findings.others(GPS_LABEL, gps_others);
    // Only this pass sets exif_tags and gps, which drive the EXIF and GPS lines of report.
    labels.exif_tags = tags;
    labels.gps = gps;
}

void find_iptc(Exiv2::IptcData const& iptc, Findings& findings)
{
    std::size_t others = 0;
    for (auto const& md : iptc) {
        auto const* rule = rule_for("Iptc:" + md.tagName());
        // A comparison that holds adds 1 and one that fails adds 0, so only other unmatched tags
        // are counted.
        if (!rule) {
            // The record's version and character set say nothing.
            others += md.tagName() != "RecordVersion" && md.tagName() != "CharacterSet";
            continue;
        }
        add_by_rule(findings, IPTC_LABEL, *rule, md.toString());
    }
    findings.others(IPTC_LABEL, others);
}

// A packet's findings under `label`, its position under `gps_label`.
void find_xmp_packet(std::string const& packet, std::string_view label, Findings& findings,
                     std::string_view gps_label)
{
    // decode returns 0 when the packet parses; any other result or any exception adds nothing more
    // from this packet, and findings added before a throw remain.
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, packet) == 0) {
            find_xmp_data(xmp, label, findings, gps_label);
        }
    } catch (std::bad_alloc const&) {
    } catch (std::exception const&) {
    }
}

void set_up_exiv2()
{
    // call_once runs the setup once, even when several threads race here; both find_image and
    // find_xmp call it before they use Exiv2.
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();  // before any thread parses XMP
        Exiv2::enableBMFF(true);         // HEIF and AVIF
    });
}

}  // namespace

// PNG text is read from the chunks before Exiv2 is set up; a GIF returns after its own comment and
// XMP scan; every other format goes through Exiv2 from memory. labels records what was present,
// for report, while findings receive each value.
ImageLabels find_image(ByteView data, Findings& findings)
{
    ImageLabels labels;
    if (codec::is_png(data)) {
        // Exiv2 reads a PNG's XMP and EXIF but not its text; the chunk list has it.
        for (auto const& [key, text] : codec::png_text(data)) {
            // Only keys listed in REPORTED_TEXT_KEYS are used; a key that repeats is pushed again,
            // so text_keys keeps one entry per chunk.
            if (std::find(std::begin(REPORTED_TEXT_KEYS), std::end(REPORTED_TEXT_KEYS), key) ==
                std::end(REPORTED_TEXT_KEYS)) {
                continue;  // as the report says nothing of it, neither do its findings
            }
            labels.text_keys.push_back(key);
            auto const label = "text:" + key;
            // The key itself is the display name, except that Creation Time shows as Created and
            // its text goes through shown_time.
            if (key == "Author" || key == "Copyright") {
                findings.add(label, Group::People, key, text);
            } else if (key == "Creation Time") {
                findings.add(label, Group::Times, "Created", shown_time(text));
            } else if (key == "Software" || key == "Source") {
                findings.add(label, Group::Device, key, text);
            } else {
                findings.add(label, Group::Other, key, text);
            }
        }
    }
    set_up_exiv2();
    if (codec::is_gif(data)) {
        // Exiv2 reads nothing of a GIF: its comment and XMP extensions are found here.
        auto const text = codec::gif_text(data);
        for (auto const& comment : text.comments) {
            labels.comment = true;
            findings.add(COMMENT_LABEL, Group::Other, "Comment", comment);
        }
        // A position in a GIF's XMP is reported under GPS_LABEL, the same as one found in EXIF.
        for (auto const& packet : text.xmp) {
            labels.xmp = true;
            find_xmp_packet(packet, XMP_LABEL, findings, GPS_LABEL);
        }
        return labels;
    }
    try {
        auto image = Exiv2::ImageFactory::open(data.data(), static_cast<long>(data.size()));
        // Only the readers of the formats the image cleaner takes: Exiv2's video readers
        // (QuickTime among them, which a HEIF-like file can pass for) spend minutes and
        // gigabytes on a few hostile bytes.
        namespace type = Exiv2::ImageType;
        static constexpr int READ[] = {type::jpeg, type::tiff, type::png,
                                       type::webp, type::bmff, type::bmp};
        // A null image or a type outside READ returns labels holding only what the PNG text scan
        // found.
        if (!image.get() ||
            std::find(std::begin(READ), std::end(READ), image->imageType()) == std::end(READ)) {
            return labels;
        }
        // readMetadata fills the EXIF, IPTC and XMP data read below; until it runs they are empty.
        image->readMetadata();
        find_exif(image->exifData(), image->imageType() == Exiv2::ImageType::tiff, findings,
                  labels);
        find_iptc(image->iptcData(), findings);
        labels.iptc = !image->iptcData().empty();
        find_xmp_data(image->xmpData(), XMP_LABEL, findings, GPS_LABEL);
        // A non-empty packet counts too, so XMP that yields no entries is still listed in the
        // report.
        labels.xmp = !image->xmpData().empty() || !image->xmpPacket().empty();
        // A PNG's Description, which Exiv2 calls its comment, is among its text above.
        if (!image->comment().empty() && !codec::is_png(data)) {
            labels.comment = true;
            findings.add(COMMENT_LABEL, Group::Other, "Comment", image->comment());
        }
        labels.icc = image->iccProfileDefined();
    } catch (std::bad_alloc const&) {
    } catch (std::exception const&) {  // Exiv2::AnyError among them
    }
    return labels;
}

// The same label is used for both the packet's findings and its position, whereas find_image puts
// positions under GPS_LABEL.
void find_xmp(std::string const& packet, std::string_view label, Findings& findings)
{
    set_up_exiv2();
    find_xmp_packet(packet, label, findings, label);
}

// Labels come in a fixed order: exif_tags 12 with gps and icc set gives "EXIF (12 tags)",
// GPS_LABEL, "ICC color profile". A zero count leaves out the EXIF line, and each text key follows
// as text:<key>.
std::vector<std::string> ImageLabels::report() const
{
    std::vector<std::string> removed;
    if (exif_tags > 0) {
        removed.push_back("EXIF (" + std::to_string(exif_tags) + " tags)");
    }
    if (gps) {
        removed.emplace_back(GPS_LABEL);
    }
    if (icc) {
        removed.emplace_back("ICC color profile");
    }
    if (xmp) {
        removed.emplace_back(XMP_LABEL);
    }
    if (iptc) {
        removed.emplace_back(IPTC_LABEL);
    }
    if (comment) {
        removed.emplace_back(COMMENT_LABEL);
    }
    for (auto const& key : text_keys) {
        removed.push_back("text:" + key);
    }
    return removed;
}

}  // namespace korvello::metadata
