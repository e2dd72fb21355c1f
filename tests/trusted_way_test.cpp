// Root's rule for the way to a FIFO folder, judged alone on layouts: who
// owns each folder from "/" down to the FIFO folder, and its bits. Each
// verdict follows from the rule: no one but root and the FIFO folder's
// owner can change where the way leads. The whole runs are root_test.cpp's.
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trusted_way.h"

namespace {

constexpr uid_t root = 0;
constexpr uid_t owner = 1000;   // the FIFO folder's, where it is not root's
constexpr uid_t stranger = 2000; // a third user

// A folder of `uid` with the permission bits `bits`.
Seen dir(uid_t uid, mode_t bits) { return {uid, static_cast<mode_t>(S_IFDIR | bits)}; }

struct Layout {
    const char *name;
    std::vector<Seen> way; // "/" first, the FIFO folder last
    bool trusted;
};

class TrustedWay : public ::testing::TestWithParam<Layout> {};

TEST_P(TrustedWay, TrustsOnlyWhatRootAndTheOwnerAloneCouldHaveChanged)
{
    const Layout &l = GetParam();
    EXPECT_EQ(trusted_way(l.way.data(), static_cast<int>(l.way.size())), l.trusted);
}

const Seen slash = dir(root, 0755);

INSTANTIATE_TEST_SUITE_P(, TrustedWay,
    ::testing::Values(
        // Folders of root's and of the owner's, none that others may write.
        Layout{"roots_then_the_owners", {slash, dir(root, 0755), dir(owner, 0755), dir(owner, 0700)}, true},
        Layout{"roots_all_the_way", {slash, dir(root, 0755), dir(root, 0700)}, true},
        Layout{"the_root_folder_alone", {slash}, true},
        Layout{"owners_fifo_folder_under_the_root", {slash, dir(owner, 0700)}, true},
        Layout{"owner_without_write_bits", {slash, dir(owner, 0555), dir(owner, 0500)}, true},
        // A sticky folder of root's above: others cannot move the entry that
        // leads on, root's or the owner's.
        Layout{"sticky_tmp_above_the_owners", {slash, dir(root, 01777), dir(owner, 0700)}, true},
        Layout{"sticky_tmp_above_roots", {slash, dir(root, 01777), dir(root, 0755)}, true},
        Layout{"sticky_tmp_then_roots_then_the_owners",
               {slash, dir(root, 01777), dir(root, 0755), dir(owner, 0700)}, true},
        Layout{"two_sticky_folders_of_roots", {slash, dir(root, 01777), dir(root, 01777), dir(owner, 0700)}, true},
        Layout{"sticky_group_writable_of_roots", {slash, dir(root, 01770), dir(owner, 0700)}, true},
        // Not sticky, or not root's: whoever else may write it can swap the
        // entry that leads on.
        Layout{"tmp_not_sticky", {slash, dir(root, 0777), dir(owner, 0700)}, false},
        Layout{"sticky_folder_of_the_owners", {slash, dir(owner, 01777), dir(owner, 0700)}, false},
        Layout{"sticky_folder_of_a_strangers", {slash, dir(stranger, 01777), dir(owner, 0700)}, false},
        // Group or other write bits on the way.
        Layout{"group_writable_roots_folder_above", {slash, dir(root, 0775), dir(owner, 0700)}, false},
        Layout{"other_writable_roots_folder_above", {slash, dir(root, 0757), dir(owner, 0700)}, false},
        Layout{"group_writable_owners_folder_above", {slash, dir(owner, 0775), dir(owner, 0700)}, false},
        Layout{"other_writable_owners_folder_above", {slash, dir(root, 0755), dir(owner, 0757), dir(owner, 0700)},
               false},
        Layout{"group_writable_root_folder", {dir(root, 0775), dir(owner, 0700)}, false},
        Layout{"group_writable_fifo_folder", {slash, dir(root, 0755), dir(owner, 0770)}, false},
        Layout{"other_writable_fifo_folder", {slash, dir(root, 0755), dir(owner, 0733)}, false},
        Layout{"other_writable_roots_fifo_folder", {slash, dir(root, 0755), dir(root, 0733)}, false},
        // A sticky FIFO folder: others may still put their own FIFOs in it.
        Layout{"sticky_tmp_as_the_fifo_folder", {slash, dir(root, 01777)}, false},
        Layout{"sticky_owners_fifo_folder", {slash, dir(root, 0755), dir(owner, 01733)}, false},
        Layout{"sticky_root_folder_alone", {dir(root, 01777)}, false},
        // A third user's folder anywhere on the way.
        Layout{"strangers_root_folder", {dir(stranger, 0755), dir(owner, 0700)}, false},
        Layout{"strangers_folder_first", {slash, dir(stranger, 0755), dir(owner, 0700)}, false},
        Layout{"strangers_folder_in_the_middle",
               {slash, dir(root, 0755), dir(stranger, 0755), dir(root, 0755), dir(owner, 0700)}, false},
        Layout{"strangers_folder_just_above", {slash, dir(root, 0755), dir(stranger, 0700), dir(owner, 0700)}, false},
        Layout{"strangers_folder_below_sticky_tmp", {slash, dir(root, 01777), dir(stranger, 0755), dir(owner, 0700)},
               false},
        Layout{"a_users_folder_above_roots_fifo_folder", {slash, dir(owner, 0755), dir(root, 0700)}, false}),
    [](const ::testing::TestParamInfo<Layout> &p) { return std::string(p.param.name); });

} // namespace
