/*
 * Checks that an error wrapped through %w in cm::errorf still matches its sentinel under cm::is at
 * any depth, that equal text or %v does not match, and that TRY unwraps a value or returns the
 * failure early.
 */
#include "core/error.h"
#include "core/format.h"

#include <gtest/gtest.h>

namespace {

// A function-local static, so each call returns the very same object that cm::is needs to match.
cm::Error const& sentinel()
{
    static cm::Error const e("manifesto invalido");
    return e;
}

cm::Expected<int> fails_with(cm::Error e) { return cm::fail(std::move(e)); }

cm::Expected<int> doubles(cm::Expected<int> in)
{
    int v = TRY(std::move(in));
    return v * 2;
}

TEST(Error, SentinelIsRecognisedThroughAnyDepthOfWrapping)
{
    cm::Error err = sentinel();
    for (int depth = 0; depth < 5; ++depth)
        err = cm::errorf("nivel %d: %w", depth, err);
    EXPECT_TRUE(cm::is(err, sentinel()));
    EXPECT_EQ(err.text(), "nivel 4: nivel 3: nivel 2: nivel 1: nivel 0: manifesto invalido");
}

TEST(Error, EqualTextIsNotIdentity)
{
    cm::Error lookalike("manifesto invalido");
    EXPECT_FALSE(cm::is(lookalike, sentinel()));
    // %v prints the text but does not keep the error in the chain.
    EXPECT_FALSE(cm::is(cm::errorf("x: %v", sentinel()), sentinel()));
    EXPECT_TRUE(cm::is(cm::errorf("%w: %s grande demais", sentinel(), "manifest.json"), sentinel()));
}

TEST(Error, TryPropagatesErrorAndUnwrapsValue)
{
    EXPECT_EQ(doubles(21).value(), 42);
    auto r = doubles(fails_with(sentinel()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().same(sentinel()));
}

}
