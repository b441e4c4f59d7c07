/* The writable globals of the code under test (see state_section.h), in one block of
   whole 64-byte lines after the program's other data. */
SECTIONS
{
  .qv_fuzz_state : ALIGN(64)
  {
    __qv_fuzz_state_start = .;
    *(.qv_fuzz.data)
    *(.qv_fuzz.bss)
    . = ALIGN(64);
    __qv_fuzz_state_end = .;
  }
}
INSERT AFTER .data;
