#pragma once

#include <string>
#include <string_view>

namespace cm {

// The languages that the launcher speaks. Portuguese (Brazil) is the default.
enum class Language { PtBr,
    En,
    Es };

// Every text that the back end shows the player, in one language: the updater's and the controller's
// notices and the Windows shell's dialogs about the web view runtime. The page keeps its own texts in
// ui/textos.js, under the same language tags. A "{version}", "{folder}" or "{error}" in a text is a slot that
// `fill` fills in.
struct Catalog {
    // The language's tag, as the page's catalogs name it ("pt-BR", "en", "es").
    std::string_view tag;

    // The updater's notices.
    std::string_view looking;     // "verificando", at the start of every run
    std::string_view checking;    // "verificando", with bytes, while a long comparison reads the files
    std::string_view downloading; // "baixando", with {version}
    std::string_view ready;       // "pronto", with {version}
    std::string_view paused;      // "pausado": the player paused the download

    // The controller's notices.
    std::string_view offline_own_copy;     // the update failed; the folder's own copy will be started
    std::string_view offline_installed;    // the update failed; the installed copy will be started
    std::string_view failed_verification;  // no copy, and the release failed verification
    std::string_view failed_disk_full;     // no copy, and the game folder's volume has no room
    std::string_view failed_locked;        // no copy, and another run holds the game folder
    std::string_view failed_older_release; // no copy, and the server offers a release older than the installed one
    std::string_view failed_no_permission; // no copy, and the game folder cannot be written, with {folder}
    std::string_view failed_in_the_way;    // no copy, and something stands where a game file goes, with {folder}
    std::string_view failed_in_use;        // no copy, and another program holds a game file open
    std::string_view failed_corrupted;     // no copy, and a file kept arriving corrupted
    std::string_view failed_connection;    // no copy, any other failure
    // A commit phase stopped half way and the folder may hold two releases: never a copy to play, and
    // Retry finishes the installation. What stopped it, when known: a file held open, no permission
    // (with {folder}), a full disk.
    std::string_view incomplete;
    std::string_view incomplete_in_use;
    std::string_view incomplete_no_permission;
    std::string_view incomplete_disk_full;
    std::string_view failed_start; // the game could not be started

    // Moving the game to another folder: the folder chooser's title, the "movendo" notice and the
    // failures, each with {folder}, the folder the player chose.
    std::string_view folder_choice;
    std::string_view moving;
    std::string_view move_failed;
    std::string_view move_no_room;

    // The Windows shell's dialogs about a missing web view runtime.
    std::string_view runtime_question; // asks to install it, with {version} (the lowest usable one)
    std::string_view runtime_failed;   // the installation failed, with {error}
};

Catalog const& catalog(Language language);

// `text` with every "{slot}" replaced by `value`.
std::string fill(std::string_view text, std::string_view slot, std::string_view value);

}
