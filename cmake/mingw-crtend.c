/* The end of an image's unwind tables, in place of GCC's crtend.o, for images that lld links.
 *
 * libgcc's unwinder reads the tables from GCC's crtbegin.o (__EH_FRAME_BEGIN__, the start of
 * .eh_frame) to the first zero word. GCC's crtend.o puts that word in .eh_frame, last on the link
 * line, which GNU ld keeps last. lld places the tables that GCC writes for COMDAT functions
 * (sections .eh_frame$<function>, all over libstdc++, which keep_comdat_unwind_tables.py makes lld
 * keep) after every plain .eh_frame, so after that word, where the unwinder would never look. lld
 * sorts the $ sections by name; "~" comes after every character of a mangled name, so this word
 * ends the tables.
 *
 * Like GCC's crtend.o, this registers the tables at start-up (crtbegin.o's __gcc_register_frame,
 * which also deregisters them at exit).
 */
extern void __gcc_register_frame(void);

__attribute__((used, section(".eh_frame$~"), aligned(4))) static const int eh_frame_end[1] = {0};

static void register_frames(void) { __gcc_register_frame(); }

/* Run before every other constructor, as GCC's crtend.o has it (priority 0). Not const: lld runs
 * only the constructors of writable .ctors sections, as every compiler writes them. */
__attribute__((used, section(".ctors.65535"))) static void (*register_frames_entry)(void) =
    register_frames;
