// Android's ABI note, as the NDK's start files (crtbegin_so.o) put it in every library: the
// owner "Android", type 1, then the API level the library was built for (FIXTURE_API) and the
// NDK's version and build number, 64 bytes each (empty here).
#ifndef FIXTURE_API
#define FIXTURE_API 21
#endif
  .section .note.android.ident,"a",%note
  .balign 4
  .long 2f-1f
  .long 3f-2f
  .long 1
1:.ascii "Android\0"
2:.long FIXTURE_API
  .fill 64,1,0
  .fill 64,1,0
3:
