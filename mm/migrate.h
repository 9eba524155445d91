// Page migration inside mm/: modes, results, the target callbacks and the
// calls compaction and the fault path use.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct page;
struct mm_struct;
struct address_space;

enum migrate_mode : int { MIGRATE_ASYNC, MIGRATE_SYNC_LIGHT, MIGRATE_SYNC, MIGRATE_SYNC_NO_COPY };
inline constexpr int MIGRATEPAGE_SUCCESS = 0;
enum migrate_reason : int { MR_COMPACTION };

// A target frame for a page (result: where to store the outcome), and the
// return of an unused one.
using new_page_t = page *(*)(page *p, unsigned long priv, int **result);
using free_page_t = void (*)(page *p, unsigned long priv);

// Moves every isolated page of the list: 0, the number not moved, or
// -ENOMEM when the targets ran out.
int migrate_pages(list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv, int mode,
                  int reason);
int migrate_prep();
int migrate_prep_local();
int isolate_movable_page(page *p, unsigned mode);
void putback_movable_page(page *p);
void putback_movable_pages(list_head *l);
void remove_migration_ptes(page *old, page *newp, bool locked);
int migrate_page(address_space *mapping, page *newpage, page *p, int mode);
int buffer_migrate_page(address_space *mapping, page *newpage, page *p, int mode);
int migrate_page_move_mapping(address_space *mapping, page *newpage, page *p, void *head, int mode,
                              int extra_count);
void migrate_page_copy(page *newpage, page *p);
void migrate_page_states(page *newpage, page *p);
// A fault met a migration entry at address: wait until the move is over.
void migration_entry_wait(mm_struct *mm, unsigned long *pmd, unsigned long address);

}  // namespace zavik
