#include "app/shown_texts.h"

#include <array>

namespace korvello::app {
namespace {

// TRANSLATORS comments travel into the template with the entry below them.
// clang-format off
constexpr std::array TEXTS{
    // What a copy lost, as its row lists it.
    // TRANSLATORS: the number of entries in a photo's EXIF block; the engine writes "tags"
    // for every count.
    shown_plural("EXIF (%d tag)", "EXIF (%d tags)"),
    shown("GPS location"),
    shown("ICC color profile"),
    shown("XMP metadata"),
    shown("IPTC metadata"),
    shown("comment"),
    shown("(animated → flattened to first frame)"),
    shown("creation time"),
    shown("chapters"),
    shown("cover art"),
    shown_plural("%d metadata tag", "%d metadata tags"),
    shown("page XMP"),
    shown("image XMP"),
    shown("form XMP"),
    shown("font XMP"),
    shown("annotation XMP"),
    shown("attachment XMP"),
    shown("object XMP"),
    shown("application data (PieceInfo)"),
    shown("last-modified dates"),
    shown_plural("annotations (%d author)", "annotations (%d authors)"),
    shown("annotation dates"),
    // TRANSLATORS: the count of PDF images whose own metadata was removed.
    shown("JPEG metadata in images (%d)"),
    shown("JPEG 2000 metadata in images (%d)"),
    shown("attachment dates"),
    shown("attachment paths"),
    // TRANSLATORS: %s is the name of a file attached to a PDF.
    shown("attachment %s"),
    shown_plural("comments (%d author)", "comments (%d authors)"),
    shown_plural("tracked changes (%d author)", "tracked changes (%d authors)"),
    shown("people list"),
    shown("printer settings"),
    shown("template path"),
    shown("saved-in folder"),
    shown("custom XML"),
    shown("local file paths in links"),
    shown("editing session ids"),
    shown("document ids"),
    shown("application version"),
    shown("revision log"),
    // TRANSLATORS: %s names a file inside a document (a picture, an attachment).
    shown("%s: kept as is"),
    // TRANSLATORS: a file inside a document, then what was removed from it.
    shown("%s: %s"),
    // TRANSLATORS: a row's only label when the engine found nothing to remove.
    shown("(no metadata found)"),
    shown("(no document metadata found)"),
    shown("(no document properties found)"),
    shown("(no book metadata found)"),

    // Audio tags and chunks.
    shown("ID3v2 tags"),
    shown("ID3v1 tag"),
    shown("APE tag"),
    shown("lyrics"),
    shown("INFO tags"),
    shown("broadcast info"),
    shown("iXML"),

    // OpenDocument and EPUB.
    shown("document properties"),
    shown("user interface settings"),
    shown("digital signatures"),
    shown("mail merge data source"),
    shown("comments"),
    shown("annotations"),
    shown("local file paths"),
    shown("authors"),
    shown("contributors"),
    shown("publisher"),
    shown("rights"),
    shown("dates"),
    shown("source"),
    shown("copyright"),
    shown("book identifier"),
    shown("tool metadata"),
    shown("page metadata"),
    shown("metadata records"),
    shown("application data"),
    shown("private data"),
    shown("name"),

    // Drawings.
    shown("metadata block"),
    shown("processing instructions"),
    shown("unused entities"),
    shown("editor's title"),
    shown("editor's description"),
    shown("Inkscape data"),
    shown("Sodipodi data"),
    shown("Adobe Illustrator data"),
    shown("Sketch data"),
    shown("Affinity data"),

    // Archives.
    shown("member times"),
    shown("owners"),
    shown("extra fields"),
    shown("extended attributes"),
    shown("permissions"),
    shown("compressed file's name"),
    shown("compressed file's time"),
    // TRANSLATORS: files in an archive that no cleaner takes, copied unchanged.
    shown_plural("kept as is: %d file", "kept as is: %d files"),

    // Why a file was not cleaned.
    // TRANSLATORS: %s is the list of formats Korvello cleans.
    shown("Unsupported file type. Supported: %s."),
    shown("Could not read this image file."),
    shown("Image is too large to process safely."),
    shown("Could not read this PDF (it may be encrypted or corrupt)."),
    shown("Could not read this Office document."),
    shown("Not a recognized Office document."),
    shown("This Office document is too large to clean safely."),
    shown("Could not read this OpenDocument file."),
    shown("Not a recognized OpenDocument file."),
    shown("This OpenDocument file is too large to clean safely."),
    shown("Could not read this EPUB."),
    shown("This EPUB is too large to clean safely."),
    shown("Not a recognized EPUB."),
    shown("Could not read this drawing."),
    shown("This drawing is too large to clean safely."),
    shown("Could not read this archive."),
    shown("This archive is too large to clean safely."),
    shown("Could not process this audio file (unsupported or corrupt format)."),
    shown("Could not process this video (unsupported or corrupt format)."),
    shown("Video processing is unavailable on this server."),
    shown("Video took too long to process and was aborted."),
    shown("This file took too long to clean, so no copy was made."),
    shown("This file holds too many files inside each other to clean safely."),
    // TRANSLATORS: the first %s names a file inside the document, the second says why.
    shown("Could not clean %s inside this file: %s"),
    shown("it is too large to clean inside a document."),
    shown("it is too large to clean inside an archive."),
    shown("Could not process this file."),
    shown("Could not read the dropped file."),
    shown("Nothing in this folder to clean."),
    // TRANSLATORS: %s is the system's reason, such as "Permission denied".
    shown("Could not save the cleaned file: %s"),
    shown("Could not read this folder: %s"),
    shown("This file was replaced by a link while its folder was being cleaned, so it was left alone."),
    shown("This file was replaced while its folder was being cleaned, so it was left alone."),
    shown("This folder was replaced while it was being cleaned, so it was left alone."),
    shown("This folder was moved while it was being cleaned, so the rest of it was left alone."),

    // The update check and download.
    shown("The update information could not be read."),
    shown("The update information could not be verified."),
    shown("The update information has expired; check that this computer's clock is right."),
    shown("The update server offered an older version than it did before."),
    shown("This copy of Korvello has no update server."),
    shown("No download link was provided."),
    shown("This download link was not offered by the update check."),
    shown("The download link does not point to the update server."),
    shown("The download could not be verified."),
    shown("The download is too large to be an update."),
    // TRANSLATORS: %s is the system's reason, such as "No space left on device".
    shown("Could not save the download: %s."),
    shown("The server answered with an error (HTTP %d)."),
    shown("The server gave an unexpected answer (HTTP %d)."),
    shown("The address is not valid."),
    shown("Only secure (https) addresses are allowed."),
    shown("Could not find the server."),
    shown("Could not connect to the server."),
    shown("The server did not answer in time."),
    shown("The server's certificate could not be verified."),
    shown("Could not set up a secure connection to the server."),
    shown("The connection was lost before the download finished."),
    shown("The connection to the server was lost."),
    // TRANSLATORS: %s is the network library's own reason, in English.
    shown("The request failed (%s)."),
    shown("The secure connection could not be set up."),
    shown("The request could not be started."),
    shown("The request was cancelled."),
    shown("The request failed."),
    shown("The server's answer was too large."),
};
// clang-format on

}  // namespace

std::span<ShownText const> shown_texts() { return TEXTS; }

}  // namespace korvello::app
