// Test seams of the driver's operations (internal functions; the shipped
// driver never calls them).
#pragma once

// The pause that keeps the "storage full" and "already enrolled" notices
// shown before an enrolment ends (1500 ms).
void vxbio_ops_set_notice_pause_ms(unsigned ms);
