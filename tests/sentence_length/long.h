/* long.h: a header whose contract has one sentence too long.
 *
 * - A list item of the contract is a sentence of its own, so this one may
 *   hold forty words as long as it stops right here, before the next item,
 *   which starts a new sentence though no full stop ends it
 * - and this second item is short
 */
int too_long(void);
