import { CircleAlert, RefreshCw } from "lucide-react";
import { useState } from "react";
import { error_text } from "../../services/errors";
import { Button } from "./Button";
import { EmptyState } from "./EmptyState";

// In place of a list that could not be read at all: why, and a way to ask
// again. A list read once stays shown through later failures instead.
export function LoadFailed({ title, error, onRetry }: { title: string; error: unknown; onRetry: () => Promise<void> }) {
  const [retrying, setRetrying] = useState(false);
  const retry = async () => {
    setRetrying(true);
    try {
      await onRetry();
    } finally {
      setRetrying(false);
    }
  };
  return (
    <EmptyState
      icon={<CircleAlert aria-hidden="true" />}
      title={title}
      text={error_text(error)}
      action={
        <Button size="sm" variant="outline" disabled={retrying} onClick={() => void retry()}>
          <RefreshCw aria-hidden="true" />
          重试
        </Button>
      }
    />
  );
}
