import { useEffect, useState } from "react";
import { errorText } from "../../api/bridge";
import { attachJobs, listBooks } from "../../api/commands";
import type { OcrMode, PublicBook } from "../../api/types";
import { offeredBooks } from "./workspaceLogic";

/**
 * The books the shown job can join (read again for each job shown), and
 * joining one of them.
 */
export function useOfferedBooks(jobId: string | null, mode: OcrMode, onToast: (text: string) => void) {
  const [books, setBooks] = useState<PublicBook[]>([]);

  useEffect(() => {
    let dropped = false;
    listBooks(true).then(
      (list) => {
        if (!dropped) setBooks(list);
      },
      () => {
        if (!dropped) setBooks([]);
      },
    );
    return () => {
      dropped = true;
    };
  }, [jobId]);

  const attach = async (bookId: string) => {
    if (jobId === null) return;
    try {
      await attachJobs(bookId, [jobId]);
      onToast("已加入书库");
      setBooks(await listBooks(true));
    } catch (failure) {
      onToast(errorText(failure));
    }
  };

  return { offered: offeredBooks(books, jobId, mode), attach };
}
