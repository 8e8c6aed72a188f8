/*
 * Drives the string list through four thousand seeded random adds, indexed reads and resets. Each
 * result is checked against a vector of strings plus a byte count kept under the same limits. The
 * test ends by probing a read buffer that is too small, an add after destroy, and an init with
 * zero capacity.
 */
#include "util/str_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Random additions, reads and resets against a plain vector with the same limits.
TEST(StrList, BehavesLikeABoundedVectorOfStrings) {
    constexpr int kCapacity = 700, kMaxSize = 12;
    strList list;
    ASSERT_EQ(listInit(&list, kCapacity, kMaxSize), 0);
    std::vector<std::string> model;
    size_t modelBytes = 0;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        switch (rng() % 8) {
            case 0:
                if (rng() % 4 == 0) {
                    listReset(&list);
                    model.clear();
                    modelBytes = 0;
                }
                break;
            case 1: case 2: case 3: case 4: {
                // Lengths run from 0 to 299, so items of 256 bytes or more come up often and must
                // be refused. The loop below turns each character into its base letter or the next
                // one, so items vary in content.
                std::string item(rng() % 300, static_cast<char>('a' + rng() % 26));
                for (char &ch : item) ch = static_cast<char>(ch + rng() % 2);
                // An add must succeed only when the item is under 256 bytes, fewer than kMaxSize
                // items are held, and the summed lengths stay within kCapacity. The model counts
                // characters only, with no terminators.
                bool fits = item.size() < 256 && model.size() < kMaxSize && modelBytes + item.size() <= kCapacity;
                ASSERT_EQ(listAdd(&list, item.c_str()), fits ? 0 : -1) << item.size();
                if (fits) {
                    model.push_back(item);
                    modelBytes += item.size();
                }
                break;
            }
            default: {
                // pos runs from -1 to model.size(), so both a negative index and one just past the
                // end are tried, and each must give -1.
                int pos = static_cast<int>(rng() % (model.size() + 2)) - 1;
                char out[256];
                int n = listGet(&list, pos, out, sizeof out);
                if (pos < 0 || pos >= static_cast<int>(model.size())) {
                    ASSERT_EQ(n, -1);
                } else {
                    ASSERT_EQ(n, static_cast<int>(model[static_cast<size_t>(pos)].size()));
                    ASSERT_EQ(std::string(out), model[static_cast<size_t>(pos)]);
                }
            }
        }
    }
    char small[4];
    listReset(&list);
    ASSERT_EQ(listAdd(&list, "abcd"), 0);
    EXPECT_EQ(listGet(&list, 0, small, sizeof small), -1);  // no room for the item and its terminator
    listDestroy(&list);
    EXPECT_EQ(listAdd(&list, "x"), -1);
    EXPECT_EQ(listInit(&list, 0, 5), -1);
}
