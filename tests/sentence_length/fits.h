/* fits.h: a header whose contract fits.
 *
 * - A list item of the contract is a sentence of its own, so this one may
 *   hold forty words as long as it stops here, before the next item,
 *   which starts a new sentence though no full stop ends it
 * - and this second item is one too, of forty words at most, so that the
 *   two together, eighty words in all, still pass the check just as they should
 *   do when nothing in the whole contract is wrong at all
 */
/* A later comment is no part of the contract, so it may run on well past
   forty words without the check counting a single one of them, since the
   contract is the opening comment alone: one two three four five six seven
   eight nine ten eleven twelve thirteen fourteen fifteen sixteen. */
int fits(void);
