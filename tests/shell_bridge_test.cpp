/*
 * Checks the shell's asset helpers. content_type maps a file name's extension, in any letter case,
 * to a MIME type and falls back to octet-stream. inject_bridge puts the two bridge script tags
 * right after the opening head tag; with no head it uses the html tag, then the doctype, then the
 * very start. serve resolves a percent-decoded URL path against an Assets map, serves index.html
 * for directory paths, injects the bridge into HTML, and answers the two /_bridge scripts from its
 * arguments. delivery_script builds the page call that hands values over as string literals.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

using cm::shell::Assets;

TEST(ShellBridge, ContentTypeFollowsTheExtension)
{
    struct Row {
        char const* name;
        char const* type;
    };
    // "sub.dir/arquivo" shows that a dot in a directory name is not taken as an extension.
    Row const rows[] = {
        { "index.html", "text/html; charset=utf-8" },
        { "style.css", "text/css; charset=utf-8" },
        { "app.js", "text/javascript; charset=utf-8" },
        { "logo.png", "image/png" },
        { "jogar.mp3", "audio/mpeg" },
        { "LOGO.PNG", "image/png" },
        { "sub.dir/arquivo", "application/octet-stream" },
        { "sem-extensao", "application/octet-stream" },
        { "estranho.xyz", "application/octet-stream" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cm::shell::content_type(row.name), row.type);
    }
}

TEST(ShellBridge, BridgeScriptsGoAtTheStartOfTheHead)
{
    std::string const scripts = "<script src=\"/_bridge/ipc.js\"></script><script src=\"/_bridge/runtime.js\"></script>";
    struct Row {
        char const* label;
        char const* html;
        std::string expected;
    };
    // The match must be the head element itself. A header tag is skipped, so the scripts go after
    // the html tag.
    Row const rows[] = {
        { "plain head", "<!DOCTYPE html><html><head><title>x</title></head></html>",
            "<!DOCTYPE html><html><head>" + scripts + "<title>x</title></head></html>" },
        { "head with attributes and upper case", "<HTML><HEAD lang=\"pt\"><TITLE>x</TITLE>",
            "<HTML><HEAD lang=\"pt\">" + scripts + "<TITLE>x</TITLE>" },
        { "a header element is not the head", "<!doctype html><html lang=pt-BR><body><header>h</header>",
            "<!doctype html><html lang=pt-BR>" + scripts + "<body><header>h</header>" },
        { "no head, no html: after the doctype", "<!DOCTYPE html><p>x", "<!DOCTYPE html>" + scripts + "<p>x" },
        { "bare fragment", "<p>x", scripts + "<p>x" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(cm::shell::inject_bridge(row.html), row.expected);
    }
}

TEST(ShellBridge, ServesAssetsBridgeScriptsAndNotFound)
{
    // The mp3 bytes include a NUL, so bodies must be compared as full strings, not as C strings.
    Assets const assets {
        { "index.html", "<html><head></head></html>" },
        { "style.css", "body{}" },
        { "jogar.mp3", std::string("ID3\0\xff", 5) },
        { "pasta/com espaço.txt", "texto" },
        { "pasta/index.html", "<head>" },
    };
    std::string const injected = cm::shell::inject_bridge("<html><head></head></html>");
    struct Row {
        char const* path;
        int status;
        std::string type;
        std::string body;
    };
    // "/" and "/pasta/" serve index.html. Percent escapes are decoded to find the stored name. A
    // trailing slash after a file, a bad or cut escape, a ".." segment, and unknown bridge names
    // all give the 404 text.
    Row const rows[] = {
        { "/", 200, "text/html; charset=utf-8", injected },
        { "/index.html", 200, "text/html; charset=utf-8", injected },
        { "/style.css", 200, "text/css; charset=utf-8", "body{}" },
        { "/jogar.mp3", 200, "audio/mpeg", std::string("ID3\0\xff", 5) },
        { "/pasta/com%20espa%C3%A7o.txt", 200, "text/plain; charset=utf-8", "texto" },
        { "/pasta/", 200, "text/html; charset=utf-8", cm::shell::inject_bridge("<head>") },
        { "/_bridge/ipc.js", 200, "text/javascript; charset=utf-8", "IPC" },
        { "/_bridge/runtime.js", 200, "text/javascript; charset=utf-8", "RUNTIME" },
        { "/nada.css", 404, "text/plain; charset=utf-8", "404 page not found\n" },
        { "/style.css/", 404, "text/plain; charset=utf-8", "404 page not found\n" },
        { "/_bridge/outro.js", 404, "text/plain; charset=utf-8", "404 page not found\n" },
        { "/bad%zzescape", 404, "text/plain; charset=utf-8", "404 page not found\n" },
        { "/truncated%2", 404, "text/plain; charset=utf-8", "404 page not found\n" },
        { "/../style.css", 404, "text/plain; charset=utf-8", "404 page not found\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        // The two strings passed here are served verbatim as the bodies of /_bridge/ipc.js and
        // /_bridge/runtime.js.
        auto response = cm::shell::serve(assets, "IPC", "RUNTIME", row.path);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.content_type, row.type);
        EXPECT_EQ(response.body, row.body);
    }
}

TEST(ShellBridge, DeliveryScriptPassesValuesAsStrings)
{
    // Even a value that is itself JSON is escaped into a JavaScript string, so the page receives
    // strings and parses them itself.
    EXPECT_EQ(cm::shell::delivery_script("progresso", { "{\"fase\":\"pronto\",\"feito\":1}", "2" }),
        "window.__cindermarkDeliver && window.__cindermarkDeliver(\"progresso\", "
        "[\"{\\\"fase\\\":\\\"pronto\\\",\\\"feito\\\":1}\", \"2\"]);");
    // A value that is not JSON stays a string literal, so it cannot run as script.
    EXPECT_EQ(cm::shell::delivery_script("x", { "1]); alert(1); ([" }),
        "window.__cindermarkDeliver && window.__cindermarkDeliver(\"x\", [\"1]); alert(1); ([\"]);");
    // An empty value list still produces a call, with an empty array.
    EXPECT_EQ(cm::shell::delivery_script("vazio", {}),
        "window.__cindermarkDeliver && window.__cindermarkDeliver(\"vazio\", []);");
}

TEST(ShellBridge, RuntimeScriptIsBuiltIn)
{
    // The built-in runtime must define window.bridge and the hook that delivery scripts call.
    auto const& runtime = cm::shell::runtime_script();
    EXPECT_NE(runtime.find("window.bridge"), std::string::npos);
    EXPECT_NE(runtime.find("__cindermarkDeliver"), std::string::npos);
}

}
